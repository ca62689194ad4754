#pragma once

// Which marking token a panel shows or a manual fetch asks for.

#include <string_view>

namespace plomix::tray {

enum class TokenKind { ChestnyZnak, Suz };

// "Честный знак" or "СУЗ".
[[nodiscard]] std::string_view token_kind_name(TokenKind kind);

}  // namespace plomix::tray
