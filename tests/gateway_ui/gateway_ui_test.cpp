/*
 * Tests the gateway settings section: apply() folds one frame's input into a RemotePrintConfig
 * under a SectionContext and returns a GatewayAction, the display helpers derive what the section
 * shows, and resumed() switches the gateway on after the account check. Every case starts from the
 * same registered section, optionally changed by a before edit, and is compared with the
 * registered section changed by an after edit. Each expected outcome is therefore written only as
 * a difference from that one section. The context fixtures fix which organisations and installed
 * printers the input may pick from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_ui/gateway_ui.hpp"
#include "gateway_ui/resume.hpp"

namespace plomix::gateway_ui {
namespace {

const std::string kGatewayId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The third field is the tax number that organization_text shows after the name, as checked in
// ShowsTheStateItIsIn.
cabinet::AvailableOrganization organization(std::uint64_t id, std::string name) {
  cabinet::AvailableOrganization org;
  org.id = id;
  org.organization = cabinet::OrganizationDetails{std::move(name), std::nullopt, "7700000000"};
  return org;
}

// Organisations 7 and 9 and three installed printers; "Gone" is not among them, which the cases
// use to test refusals.
SectionContext logged_in() {
  SectionContext context;
  context.logged_in = true;
  context.organizations = {organization(7, "Альфа"), organization(9, "Бета")};
  context.printers = {"Zebra", "Godex", "Office"};
  return context;
}

// Client 11 and user 12 are what resumed compares with the cabinet owner, and organisation 7 is in
// logged_in's list. The cases treat the switch as off here, since kEnabled is what turns it on.
RemotePrintConfig registered() {
  RemotePrintConfig section;
  section.gateway_id = kGatewayId;
  section.client_id = 11;
  section.user_id = 12;
  section.organization_id = 7;
  section.name = "Склад";
  section.printers = {"Zebra"};
  return section;
}

// A change to the registered section; the cases name sections by the change that makes them.
using Edit = void (*)(RemotePrintConfig&);
constexpr Edit kSame = [](RemotePrintConfig&) {};
constexpr Edit kEnabled = [](RemotePrintConfig& s) { s.enabled = true; };

// before shapes the starting section, input is one frame, and after describes the section expected
// once apply has run.
struct Case {
  std::string what;
  Edit before;
  SectionContext context;
  SectionInput input;
  GatewayAction action;
  Edit after;
};

// The section is taken by value, so registered() itself is never changed; auto accepts both Edit
// pointers and capture-free lambdas.
RemotePrintConfig with(RemotePrintConfig section, auto change) {
  change(section);
  return section;
}

// A case fills only the fields it needs; the "nothing done" case shows that an untouched input
// yields no action.
SectionInput input(auto fill) {
  SectionInput in;
  fill(in);
  return in;
}

TEST(GatewaySection, AppliesTheFramesInputByTheRules) {
  // The same organisations and printers as logged_in, so only the login flag differs.
  const SectionContext out = [] {
    auto context = logged_in();
    context.logged_in = false;
    return context;
  }();
  const SectionContext busy = [] {
    auto context = logged_in();
    context.busy = true;
    return context;
  }();
  const Case cases[] = {
      {"nothing done", kSame, logged_in(), {}, GatewayAction::None, kSame},
      {"a typed name is a change", kSame, logged_in(), input([](auto& in) { in.name = "Склад 2"; }),
       GatewayAction::Changed, [](RemotePrintConfig& s) { s.name = "Склад 2"; }},
      {"the same name is no change", kSame, logged_in(), input([](auto& in) { in.name = "Склад"; }),
       GatewayAction::None, kSame},
      {"another organisation empties the gateway id", kSame, logged_in(),
       input([](auto& in) { in.chosen_organization = 9; }), GatewayAction::Changed,
       [](RemotePrintConfig& s) {
         // The gateway id is dropped together with the organisation change, yet the action is
         // Changed, not RegisterAgain.
         s.organization_id = 9;
         s.gateway_id.reset();
       }},
      {"choosing the same organisation keeps the gateway", kSame, logged_in(),
       input([](auto& in) { in.chosen_organization = 7; }), GatewayAction::None, kSame},
      {"ticking a printer appends it", kSame, logged_in(),
       input([](auto& in) { in.toggled_printers = {"Godex"}; }), GatewayAction::Changed,
       [](RemotePrintConfig& s) {
         s.printers = {"Zebra", "Godex"};
       }},
      {"unticking removes every equal entry",
       [](RemotePrintConfig& s) {
         // Unticking Zebra removes both copies but leaves "Gone", which is not installed, in
         // place.
         s.printers = {"Zebra", "Gone", "Zebra"};
       },
       logged_in(), input([](auto& in) { in.toggled_printers = {"Zebra"}; }),
       GatewayAction::Changed, [](RemotePrintConfig& s) { s.printers = {"Gone"}; }},
      {"tick and untick moves a printer to the end",
       [](RemotePrintConfig& s) {
         s.printers = {"Zebra", "Godex"};
       },
       logged_in(), input([](auto& in) {
         // The first toggle unticks Zebra and the second appends it again, so {Zebra, Godex}
         // becomes {Godex, Zebra}.
         in.toggled_printers = {"Zebra", "Zebra"};
       }),
       GatewayAction::Changed,
       [](RemotePrintConfig& s) {
         s.printers = {"Godex", "Zebra"};
       }},
      {"a printer that is not installed cannot be toggled", kSame, logged_in(),
       input([](auto& in) { in.toggled_printers = {"Gone"}; }), GatewayAction::None, kSame},
      {"the switch without a gateway registers and stays off",
       [](RemotePrintConfig& s) { s.gateway_id.reset(); }, logged_in(),
       input([](auto& in) { in.switch_ticked = true; }), GatewayAction::RegisterAgain,
       [](RemotePrintConfig& s) { s.gateway_id.reset(); }},
      {"the switch of a registered gateway asks for the account check", kSame, logged_in(),
       input([](auto& in) { in.switch_ticked = true; }), GatewayAction::Resume, kSame},
      {"unticking the switch keeps the gateway id", kEnabled, logged_in(),
       input([](auto& in) { in.switch_ticked = false; }), GatewayAction::Changed, kSame},
      {"register again empties the gateway id", kSame, logged_in(),
       input([](auto& in) { in.register_again = true; }), GatewayAction::RegisterAgain,
       [](RemotePrintConfig& s) { s.gateway_id.reset(); }},
      {"register again wins over a change in the same frame", kSame, logged_in(),
       input([](auto& in) {
         // Both the new name and the dropped gateway id appear in the result, but only
         // RegisterAgain is returned.
         in.name = "Новое";
         in.register_again = true;
       }),
       GatewayAction::RegisterAgain,
       [](RemotePrintConfig& s) {
         s.name = "Новое";
         s.gateway_id.reset();
       }},
      {"register again is not offered while on", kEnabled, logged_in(),
       input([](auto& in) { in.register_again = true; }), GatewayAction::None, kEnabled},
      {"name and organisation are fixed while on", kEnabled, logged_in(), input([](auto& in) {
         in.name = "Другое";
         in.chosen_organization = 9;
       }),
       GatewayAction::None, kEnabled},
      {"printers stay editable while on", kEnabled, logged_in(),
       input([](auto& in) { in.toggled_printers = {"Zebra"}; }), GatewayAction::Changed,
       [](RemotePrintConfig& s) {
         // The switch stays on, and unticking the only printer leaves an empty list.
         s.enabled = true;
         s.printers.clear();
       }},
      {"logged out: nothing can be edited", kSame, out, input([](auto& in) {
         // Every kind of input arrives at once, and none of it takes effect.
         in.name = "x";
         in.chosen_organization = 9;
         in.toggled_printers = {"Godex"};
         in.switch_ticked = true;
         in.register_again = true;
       }),
       GatewayAction::None, kSame},
      {"logged out: the switch of an unregistered computer registers nothing",
       [](RemotePrintConfig& s) { s.gateway_id.reset(); }, out,
       input([](auto& in) { in.switch_ticked = true; }), GatewayAction::None,
       [](RemotePrintConfig& s) { s.gateway_id.reset(); }},
      {"busy: nothing can be edited", kSame, busy, input([](auto& in) {
         in.name = "x";
         in.toggled_printers = {"Godex"};
         in.switch_ticked = true;
       }),
       GatewayAction::None, kSame},
  };
  // A fresh section per case keeps the cases independent; c.what labels any failure.
  for (const auto& c : cases) {
    RemotePrintConfig section = with(registered(), c.before);
    // apply edits the section in place and returns the action for the caller.
    EXPECT_EQ(apply(section, c.input, c.context), c.action) << c.what;
    EXPECT_EQ(section, with(registered(), c.after)) << c.what;
  }
}

TEST(GatewaySection, ShowsTheStateItIsIn) {
  auto context = logged_in();
  auto section = registered();
  // The name and the tax number are joined by a middle dot.
  EXPECT_EQ(organization_text(section, context.organizations), "Альфа · ИНН 7700000000");
  section.organization_id = 5;
  // An organisation id absent from the list and an empty list both give NO_ORGANIZATION.
  EXPECT_EQ(organization_text(section, context.organizations), NO_ORGANIZATION);
  EXPECT_EQ(organization_text(registered(), {}), NO_ORGANIZATION);

  EXPECT_TRUE(printer_ticked(registered(), "Zebra"));
  EXPECT_FALSE(printer_ticked(registered(), "Godex"));

  // Switched off and logged in, there is no state line; switched on, the line is RUNNING while
  // logged in and PAUSED once logged out.
  EXPECT_EQ(state_line(registered(), context), std::nullopt);
  section = registered();
  section.enabled = true;
  EXPECT_EQ(state_line(section, context), RUNNING);
  EXPECT_FALSE(identity_enabled(section, context));
  // printers_enabled takes only the context, so the switch does not lock printers.
  EXPECT_TRUE(printers_enabled(context));
  EXPECT_FALSE(register_again_shown(section, context));
  context.logged_in = false;
  EXPECT_EQ(state_line(section, context), PAUSED);
  EXPECT_FALSE(printers_enabled(context));

  context = logged_in();
  // Shown for a registered, switched-off section while logged in; hidden without a gateway id,
  // while busy, or while switched on.
  EXPECT_TRUE(register_again_shown(registered(), context));
  RemotePrintConfig unregistered = registered();
  unregistered.gateway_id.reset();
  EXPECT_FALSE(register_again_shown(unregistered, context));
  context.busy = true;
  EXPECT_FALSE(register_again_shown(registered(), context));
  EXPECT_FALSE(identity_enabled(registered(), context));
}

TEST(GatewayResume, SwitchesOnOnlyForTheAccountOfTheGateway) {
  // The owner pair {11, 12} matches the section's client_id and user_id.
  const auto same = resumed(registered(), {11, 12});
  ASSERT_TRUE(same.ok());
  // Only enabled differs from the registered section.
  EXPECT_EQ(*same, with(registered(), [](RemotePrintConfig& s) { s.enabled = true; }));

  // The owners differ in the user, in the client, and in both.
  for (const cabinet::CabinetOwner other : {cabinet::CabinetOwner{11, 13}, {10, 12}, {0, 0}}) {
    const auto refused = resumed(registered(), other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), OTHER_ACCOUNT);
  }
}

}  // namespace
}  // namespace plomix::gateway_ui
