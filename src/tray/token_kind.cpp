/*
 * Maps a kind to its shown name; every kind but Suz reads Честный знак.
 */
#include "tray/token_kind.hpp"

namespace plomix::tray {

std::string_view token_kind_name(TokenKind kind) {
  return kind == TokenKind::Suz ? "СУЗ" : "Честный знак";
}

}  // namespace plomix::tray
