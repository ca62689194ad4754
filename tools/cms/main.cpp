#include <cstdio>
#include <string_view>

#include "commands.hpp"
#include "gost.hpp"

int main(int argc, char** argv) {
  std::string_view command = argc == 2 ? argv[1] : "";
  if (command != "sign" && command != "list") {
    std::fputs("usage: plomix-tray-cms sign|list\n", stderr);
    return 2;
  }
  plomix::cms_helper::load_gost_engine();
  return command == "sign" ? plomix::cms_helper::sign() : plomix::cms_helper::list();
}
