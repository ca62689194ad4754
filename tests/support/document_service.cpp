/*
 * Drives the fake service's document section over its command channel. set_documents turns
 * documents and orders into one "documents" command line, and submissions sends "documents_state"
 * and parses the submissions recorded so far. The command JSON is assembled as text: fixed fields
 * are quoted and escaped, while the caller's member and control fragments are copied in verbatim
 * after them, so a test can send any extra member.
 */
#include "support/document_service.hpp"

#include <stdexcept>

#include "util/json.hpp"

namespace plomix::testing {

// Declared ahead so that State's reader, inside the anonymous namespace below, can read a vector
// of Submission through this overload.
void read_json(json::Reader& r, Submission& v);

namespace {

// Returns the text as a quoted, escaped JSON string, ready to be spliced between members.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// "," + members, or nothing for none.
std::string more(const std::string& members) {
  // Example: more(R"("x":1)") gives ,"x":1 and more("") gives an empty string, so an empty
  // fragment leaves no dangling comma in the object.
  return members.empty() ? std::string() : "," + members;
}

struct State {
  std::vector<Submission> submissions;
};

// The documents_state reply must hold a "submissions" array, or parsing fails.
void read_json(json::Reader& r, State& v) {
  r.read_struct("DocumentsState", {json::required("submissions", v.submissions)});
}

}  // namespace

// Only id may be absent; route, body, verified and verify_error are all required.
void read_json(json::Reader& r, Submission& v) {
  r.read_struct(
      "Submission",
      {json::required("route", v.route), json::field("id", v.id), json::required("body", v.body),
       json::required("verified", v.verified), json::required("verify_error", v.verify_error)});
}

void set_documents(const FakeService& service, const std::string& prefix,
                   const std::string& ca_file, const std::vector<FakeDocument>& documents,
                   const std::vector<FakeOrder>& orders) {
  std::string line = R"({"cmd":"documents","prefix":)" + quoted(prefix) + R"(,"ca_file":)" +
                     quoted(ca_file) + R"(,"documents":[)";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const FakeDocument& d = documents[i];
    // A comma goes before every object except the first.
    line += (i == 0 ? "{" : ",{");
    line += R"("id":)" + std::to_string(d.id) + R"(,"organizationId":)" +
            std::to_string(d.organization_id) + R"(,"status":)" + quoted(d.status) + R"(,"type":)" +
            quoted(d.type);
    // A nullopt content leaves the member out entirely, rather than sending an empty string.
    if (d.content)
      line += R"(,"content":)" + quoted(*d.content);
    line += more(d.members) + more(d.controls) + "}";
  }
  line += R"(],"orders":[)";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const FakeOrder& o = orders[i];
    line += (i == 0 ? "{" : ",{");
    // The order's organization id goes out under the member name "_list".
    line += R"("id":)" + std::to_string(o.id) + R"(,"_list":)" + std::to_string(o.organization_id) +
            R"(,"document":)" + quoted(o.document) + more(o.controls) + "}";
  }
  line += "]}";
  service.command(line);
}

std::vector<Submission> submissions(const FakeService& service) {
  std::string reply = service.command(R"({"cmd":"documents_state"})");
  auto state = json::parse<State>(reply);
  // An unreadable reply throws, ending the test with the parse error.
  if (!state)
    throw std::runtime_error("fake service: unreadable documents state: " + state.error());
  return std::move(state->submissions);
}

}  // namespace plomix::testing
