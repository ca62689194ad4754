/*
 * Checks the tray's port-field helpers. parse_port_text accepts at most one leading plus followed
 * by ASCII digits whose value lies in 1..65535, and leading zeros are allowed. port_apply turns
 * that text and the port currently served into refuse, keep or start. listening_line formats the
 * success line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tray/port_text.hpp"

namespace plomix::tray {
namespace {

TEST(PortText, ReadsAnOptionalPlusAndDigitsFromOneTo65535) {
  // Each case pairs a field text with the expected port, or nullopt for refusal. For example,
  // "065535" still reads as 65535, while "65536" and the twenty-digit text are out of range and
  // are refused.
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0080", 80},
      {"0000000000000001", 1},
      {"65535", 65535},
      {"065535", 65535},
      {"1", 1},
      {"65536", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++80", std::nullopt},
      {"-80", std::nullopt},
      {" 8080", std::nullopt},
      {"8080 ", std::nullopt},
      {"80a", std::nullopt},
      {"port", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"٣", std::nullopt},
      {"8 080", std::nullopt},
  };
  // The case text is streamed in quotes so that a failing case with a leading or trailing space
  // can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(parse_port_text(c.text), c.port) << '"' << c.text << '"';
}

TEST(PortText, ApplyStartsAJobOnlyForAnotherValidPort) {
  using Kind = PortApply::Kind;
  // A refused text carries port 0.
  EXPECT_EQ(port_apply("abc", 17777), (PortApply{Kind::Refused, 0}));
  EXPECT_EQ(port_apply("17777", 17777), (PortApply{Kind::AlreadyServing, 17777}));
  // The plus and the leading zero still compare equal to the served port, so nothing restarts.
  EXPECT_EQ(port_apply("+017777", 17777), (PortApply{Kind::AlreadyServing, 17777}));
  EXPECT_EQ(port_apply("8080", 17777), (PortApply{Kind::Start, 8080}));
  // A server stopped on an error listens nowhere: the same port is bound again.
  EXPECT_EQ(port_apply("17777", std::nullopt), (PortApply{Kind::Start, 17777}));
}

TEST(PortText, ListeningLineNamesThePortTwice) {
  EXPECT_EQ(listening_line(8080), "Порт 8080 успешно открыт: http://127.0.0.1:8080");
}

}  // namespace
}  // namespace plomix::tray
