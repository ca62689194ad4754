#pragma once

namespace plomix::tray {

// The page the settings window shows.
enum class Page {
  Printing,     // "Печать"
  Background,   // "Честный знак и СУЗ"
  Diagnostics,  // "Диагностика"
};

}  // namespace plomix::tray
