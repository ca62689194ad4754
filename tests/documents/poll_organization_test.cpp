// One target's pass against the fake service: paging, eligibility, the route by type, the journal
// key around each submission, and what every failure leaves behind. Every signature is made by
// the real helper and checked by the fake with openssl against the content it handed out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/signing_fixture.hpp"
#include "support/wait_until.hpp"

namespace plomix::documents {
namespace {

using testing::FakeDocument;
using testing::FakeOrder;

// The paths of the fake service's routes. The tests read back which requests the poll made to each
// one and with which query values.
const std::string kFind = "/api/document/marking/find";
const std::string kById = "/api/document/getDocumentById";
const std::string kPending = "/api/document/pending-signature-orders";
const std::string kOrder = "/api/document/getSuzDocument";
// The upper bound for each wait in the concurrent test. A wait that runs past it fails its
// assertion instead of hanging the run.
constexpr std::chrono::seconds kLimit{20};

// A document that its page lists but that is not to be signed (it has a number).
FakeDocument numbered(std::uint64_t id) {
  // The non-empty number makes the row ineligible, like the "a number" case further down. The page
  // still lists it, but the poll never fetches or signs it.
  return {id, kOrganization, "CREATED", "UTD", "x", R"("number":"N-1")", ""};
}
// The content mixes Cyrillic text with CRLF and LF line endings. The fake's openssl check passes
// only if the helper signed exactly these bytes.
FakeDocument signable(std::uint64_t id, std::string type = "UTD") {
  FakeDocument d;
  d.id = id;
  d.organization_id = kOrganization;
  d.type = std::move(type);
  d.content = "Документ №" + std::to_string(id) + "\r\nстрока\n";
  return d;
}

// Gives "1" through "count": the page values expected when count pages are requested. A count of 0
// gives an empty list.
std::vector<std::string> pages(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t page = 1; page <= count; ++page)
    out.push_back(std::to_string(page));
  return out;
}

using PollTest = SigningOnFakeService;

// Runs one poll as a spawned task so the test thread is free to act while a submission is in
// flight. The outcome is written before done is set, so a reader that sees done == true also sees
// out filled.
runtime::Task<void> poll_into(Connection connection, MarkingOrganization target,
                              SubmissionJournal& journal, std::optional<Status>& out,
                              std::atomic<bool>& done) {
  auto polling = poll_organization(connection, target, journal);
  out = co_await std::move(polling);
  done = true;
}

// The paging rule traced here: a page with fewer than 50 rows ends the list, a full page leads to
// the next one, and ten pages is the most that is ever requested.
TEST_F(PollTest, PagesOfFiftyUpToTheTenth) {
  struct Case {
    const char* what;
    std::size_t rows;       // documents listed, ids 1..rows
    std::size_t requested;  // pages asked for
  };
  const Case cases[] = {
      {"49 rows end the documents", 49, 1},
      {"exactly 50 rows lead to the next page", 50, 2},
      {"a full tenth page is the last", 501, 10},
  };
  for (const auto& c : cases) {
    // Clears the fake's recorded requests between cases, so query_values and submitted only see
    // the current case.
    service_.reset();
    std::vector<FakeDocument> documents;
    for (std::uint64_t id = 1; id <= c.rows; ++id)
      documents.push_back(numbered(id));
    // The last row of the last page asked for, and the row after it, could be signed.
    const std::uint64_t last_asked = std::min<std::uint64_t>(c.rows, c.requested * PAGE_ROWS);
    // Ids run from 1 to rows, so the document with id last_asked sits at index last_asked - 1.
    documents[last_asked - 1] = signable(last_asked);
    // Only the 501-row case has a row beyond the pages requested.
    if (last_asked < c.rows)
      documents[last_asked] = signable(last_asked + 1);
    set_documents(documents);
    auto journal = load_journal();
    ASSERT_EQ(poll(journal), "") << c.what;

    // For example, with 50 rows the first page is full, so page 2 is requested, comes back empty
    // and ends the list.
    EXPECT_EQ(query_values(kFind, "page"), pages(c.requested)) << c.what;
    EXPECT_EQ(submitted(), std::vector<std::uint64_t>{last_asked}) << c.what;
    // The orders come after the documents either way.
    EXPECT_EQ(query_values(kPending, "afterId"), std::vector<std::string>{"0"}) << c.what;
  }
  // Because of the reset in each case, these are the requests of the last case only.
  auto asked = requests_to(kFind);
  ASSERT_FALSE(asked.empty());
  // The first document page asks for organisation 5, status CREATED, ascending by ID, 50 rows.
  EXPECT_EQ(asked[0].query,
            "organizationId=5&status=CREATED&sortBy=ID&ascending=true&limit=50&page=1");
  // connection() carries the token "tok", and it is sent as "JWT tok".
  EXPECT_EQ(asked[0].header("Authorization"), "JWT tok");
}

// Orders are paged by afterId instead of page numbers. The next afterId is the largest id on a
// full page, not the last one, since the list is not sorted.
TEST_F(PollTest, OrderListsContinueAfterTheLargestIdSeen) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> ids;   // pending, in the order the service lists them
    std::vector<std::uint64_t> open;  // not yet in the journal
    std::vector<std::string> after_ids;
    std::vector<std::uint64_t> signed_ids;
  };
  // 50 ids, not sorted, the largest in the middle.
  std::vector<std::uint64_t> unsorted;
  // 37 and 50 share no factor, so (i * 37) % 50 + 1 gives each id from 1 to 50 exactly once, in
  // scrambled order.
  for (std::uint64_t i = 0; i < 50; ++i)
    unsorted.push_back((i * 37) % 50 + 1);
  // Moves the largest id, 50, to index 20. If paging took the last id instead of the largest, it
  // would ask with a different afterId.
  std::swap(unsorted[20], *std::max_element(unsorted.begin(), unsorted.end()));
  std::vector<std::uint64_t> unsorted_then_two = unsorted;
  // These two ids form the second page, which is requested with afterId = 50 after the first page
  // of 50. Only 60 and 3 are open, so the signed order is 3 (page one) and then 60 (page two).
  unsorted_then_two.insert(unsorted_then_two.end(), {80, 60});
  std::vector<std::uint64_t> five_hundred_and_one;
  for (std::uint64_t id = 1; id <= 501; ++id)
    five_hundred_and_one.push_back(id);
  std::vector<std::string> tens;
  for (std::uint64_t after = 0; after < 500; after += 50)
    tens.push_back(std::to_string(after));
  const Case cases[] = {
      {"49 ids make one request", {unsorted.begin(), unsorted.begin() + 49}, {7}, {"0"}, {7}},
      {"50 unsorted ids lead to afterId = their largest",
       unsorted_then_two,
       {60, 3},
       {"0", "50"},
       {3, 60}},
      {"at most 10 requests", five_hundred_and_one, {500, 501}, tens, {500}},
  };
  for (const auto& c : cases) {
    service_.reset();
    // Each case starts from an empty journal file before the keys below are added.
    std::filesystem::remove(journal_file());
    std::vector<FakeOrder> orders;
    for (std::uint64_t id : c.ids)
      orders.push_back({id, kOrganization, "заказ " + std::to_string(id), ""});
    set_documents({}, orders);
    // Orders already in the journal are neither fetched nor signed.
    auto journal = load_journal();
    // Every listed order that is not open gets its key first. In the 501-id case that is 499 keys,
    // which leaves only 500 and 501 to fetch.
    for (std::uint64_t id : c.ids) {
      if (std::find(c.open.begin(), c.open.end(), id) == c.open.end()) {
        ASSERT_TRUE(journal.add(order_key(kOrganization, id)).ok());
      }
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(poll(journal), "") << c.what;
    const std::string out = ::testing::internal::GetCapturedStdout();

    // With 501 ids the afterId values run 0, 50, …, 450: ten requests. Order 501 is never listed,
    // so only 500 is signed.
    EXPECT_EQ(query_values(kPending, "afterId"), c.after_ids) << c.what;
    // Orders go through the sendSuzOrder route, so submitted() filters by that route.
    EXPECT_EQ(submitted("document/sendSuzOrder"), c.signed_ids) << c.what;
    std::vector<std::string> fetched;
    std::string lines;
    // Each signed order is fetched once by its id and prints one "signed order" line, in the same
    // order as it is submitted.
    for (std::uint64_t id : c.signed_ids) {
      fetched.push_back(std::to_string(id));
      lines += "Plomix.tray: signed order " + std::to_string(id) + "\n";
    }
    EXPECT_EQ(query_values(kOrder, "suzOrderId"), fetched) << c.what;
    EXPECT_EQ(out, lines) << c.what;
    // A confirmed order's key is removed from the journal again.
    for (std::uint64_t id : c.signed_ids)
      EXPECT_FALSE(journal.contains(order_key(kOrganization, id))) << c.what << ": " << id;
  }
  // These are the submissions of the last case, whose first one is order 500. The order body is a
  // one-element JSON array with "id" and "sign".
  auto sent = testing::submissions(service_);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].body.starts_with(R"([{"id":500,"sign":")")) << sent[0].body;
  EXPECT_TRUE(sent[0].body.ends_with(R"("}])")) << sent[0].body;
  EXPECT_EQ(requests_to(kPending)[0].query, "organizationId=5&afterId=0");
}

// Eligibility is checked twice: first on the listed row and again on the row fetched by id.
// Failing either check skips the document quietly.
TEST_F(PollTest, OnlyEligibleDocumentsAreSigned) {
  struct Case {
    const char* what;
    std::string members;  // of the listed row
    std::string fresh;    // members that the fetch by id shows instead
    bool is_signed;
  };
  const Case cases[] = {
      {"plain", "", "", true},
      {"service null", R"("service":null)", "", true},
      {"number null", R"("number":null)", "", true},
      {"service present", R"("service":{})", "", false},
      {"service false", R"("service":false)", "", false},
      {"empty number", R"("number":"")", "", false},
      {"a number", R"("number":"A-1")", "", false},
      {"status in lower case", R"("status":"created")", "", false},
      {"another organisation in the row", R"("organizationId":6)", "", false},
      {"type MARKING_CIRCULATION", R"("type":"MARKING_CIRCULATION")", "", false},
      {"type MARKING_RECEIPT", R"("type":"MARKING_RECEIPT")", "", false},
      {"type INVOICE", R"("type":"INVOICE")", "", false},
      {"type invoice in lower case", R"("type":"invoice")", "", true},
      {"signed meanwhile", "", R"("status":"SIGNED")", false},
      {"numbered meanwhile", "", R"("number":"B-2")", false},
      {"a service meanwhile", "", R"("service":"edo")", false},
      {"another id when fetched", "", R"("id":999)", false},
      {"another organisation when fetched", "", R"("organizationId":6)", false},
      {"an excluded type when fetched", "", R"("type":"INVOICE")", false},
  };
  std::vector<FakeDocument> documents;
  std::vector<std::uint64_t> expected;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // Ids count from 1, so each document's id is its case's position in the list.
    FakeDocument d = signable(++id);
    // The fake writes members in order and a later one replaces an earlier one of the row.
    d.members = c.members;
    // The fetch-by-id overrides are written as one object member. The comma is added only when
    // that object precedes "_list".
    if (!c.fresh.empty())
      d.controls = R"("_fresh":{)" + c.fresh + "}";
    d.controls += std::string(d.controls.empty() ? "" : ",") + R"("_list":5)";
    documents.push_back(d);
    if (c.is_signed)
      expected.push_back(id);
  }
  set_documents(documents);
  auto journal = load_journal();
  ASSERT_EQ(poll(journal), "");
  EXPECT_EQ(submitted(), expected);
  // Ineligible rows are not fetched at all; those that changed were fetched and left quietly.
  EXPECT_EQ(query_values(kById, "documentId"),
            (std::vector<std::string>{"1", "2", "3", "13", "14", "15", "16", "17", "18", "19"}));
  // The signed documents' keys were removed after confirmation, and skipped ones never got a key.
  EXPECT_TRUE(journal.entries().empty());
  // gtest builds the message only on failure, which here means there is an entry to show.
  EXPECT_TRUE(recorded().empty()) << recorded()[0];
}

// The route is chosen by the exact, case-sensitive type: "APPLY" and "DROPOUT" get their own
// routes, and every other spelling goes to the generic sign route.
TEST_F(PollTest, TheTypeChoosesTheRouteAndEachSubmissionIsConfirmed) {
  struct Case {
    const char* type;
    const char* route;
  };
  const Case cases[] = {
      {"APPLY", "marking/applied"},     {"apply", "document/marking/sign"},
      {"DROPOUT", "marking/dropout"},   {"Dropout", "document/marking/sign"},
      {"UTD", "document/marking/sign"},
  };
  std::vector<FakeDocument> documents;
  for (std::uint64_t id = 1; id <= std::size(cases); ++id)
    documents.push_back(signable(id, cases[id - 1].type));
  set_documents(documents);
  auto journal = load_journal();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(poll(journal), "");
  const std::string out = ::testing::internal::GetCapturedStdout();

  auto sent = testing::submissions(service_);
  ASSERT_EQ(sent.size(), std::size(cases));
  std::string lines;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].route, cases[i].route) << cases[i].type;
    // Submissions arrive in id order, and the ids follow the cases' order.
    EXPECT_EQ(sent[i].id, i + 1) << cases[i].type;
    EXPECT_TRUE(sent[i].verified) << cases[i].type << ": " << sent[i].verify_error;
    // Documents are sent as a single object with "id" and "signature", unlike the array with
    // "sign" used for orders.
    const std::string prefix = R"({"id":)" + std::to_string(i + 1) + R"(,"signature":")";
    EXPECT_TRUE(sent[i].body.starts_with(prefix) && sent[i].body.ends_with("\"}")) << sent[i].body;
    lines += "Plomix.tray: signed document " + std::to_string(i + 1) + "\n";
  }
  EXPECT_EQ(out, lines);
  // The two routes that answer nothing are confirmed by reading the document back.
  EXPECT_EQ(query_values(kById, "documentId"),
            (std::vector<std::string>{"1", "1", "2", "3", "3", "4", "5"}));
  auto posted = requests_to("/api/marking/applied");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].header("Authorization"), "JWT tok");
  EXPECT_TRUE(journal.entries().empty());
  // The keys were written to the file and then removed, so it holds an empty list rather than
  // being absent.
  EXPECT_EQ(testing::read_file(journal_file()), "[]");
}

TEST_F(PollTest, AnUnconfirmedSubmissionKeepsItsKeyForGood) {
  // Failures in transport or HTTP status are recorded behind the full URL of the route they came
  // from.
  const std::string sign_label = service_.origin() + "/api/document/marking/sign";
  struct Case {
    const char* what;
    FakeDocument document;
    std::string line;  // recorded after "Документ {id}: "
  };
  // Returns a copy of the document with its controls replaced.
  auto with = [](FakeDocument d, const std::string& controls) {
    d.controls = controls;
    return d;
  };
  const Case cases[] = {
      {"answer false", with(signable(1), R"("_answer":"false")"),
       "Plomix rejected the signed document"},
      {"read back still CREATED", with(signable(2, "DROPOUT"), R"("_read_back":"created")"),
       "Plomix has not confirmed the signed document"},
      {"status 500", with(signable(3), R"("_answer":"500")"),
       sign_label + ": HTTP 500 Internal Server Error"},
      {"connection dropped", with(signable(4), R"("_answer":"drop")"),
       sign_label + ": ошибка передачи запроса"},
  };
  std::vector<FakeDocument> documents;
  for (const auto& c : cases)
    documents.push_back(c.document);
  set_documents(documents);
  auto journal = load_journal();
  ASSERT_EQ(poll(journal), "");

  // All four reached the fake. Each key was saved before its submission, which is why failing
  // after it keeps the key.
  EXPECT_EQ(submitted(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  std::vector<std::string> lines;
  for (const auto& c : cases)
    lines.push_back("Документ " + std::to_string(c.document.id) + ": " + c.line);
  EXPECT_EQ(recorded(), lines);
  // Keys take the form "document:<organisation>:<id>" and stay in the order the documents were
  // submitted.
  const std::string kept = R"(["document:5:1","document:5:2","document:5:3","document:5:4"])";
  EXPECT_EQ(testing::read_file(journal_file()), kept);

  // Neither this task nor a restarted one fetches, signs or submits them again.
  const auto fetched = query_values(kById, "documentId").size();
  ASSERT_EQ(poll(journal), "");
  auto restarted = load_journal();
  ASSERT_EQ(poll(restarted), "");
  EXPECT_EQ(query_values(kById, "documentId").size(), fetched);
  EXPECT_EQ(submitted().size(), 4u);
  EXPECT_EQ(testing::read_file(journal_file()), kept);
}

TEST_F(PollTest, FailuresBeforeTheKeyLeaveNothingAndAreTriedAgain) {
  // A document whose content is absent fails before any key is written.
  FakeDocument no_content = signable(1);
  no_content.content.reset();
  // Order 7 is fetched back under a different id, order 9 with an empty document, and order 11
  // gets a 500 on submission.
  set_documents({no_content, signable(3)},
                {{7, kOrganization, "заказ", R"("_fresh":{"id":8})"},
                 {9, kOrganization, "заказ", R"("_fresh":{"document":""})"},
                 {11, kOrganization, "заказ", R"("_answer":"500")"}});
  // Document 3 cannot be fetched by id.
  service_.set_route("GET", kById,
                     {testing::Answer::json(200, R"({"id":1,"organizationId":5,"status":"CREATED",)"
                                                 R"("type":"UTD"})"),
                      testing::Answer::text(503, "")});
  auto journal = load_journal();
  ASSERT_EQ(poll(journal), "");
  const std::string by_id = service_.origin() + kById;
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "Документ 1: document has no content",
                            "Документ 3: " + by_id + ": HTTP 503 Service Unavailable",
                            "Заказ 7: invalid signature order document",
                            "Заказ 9: invalid signature order document",
                            "Заказ 11: " + service_.origin() +
                                "/api/document/sendSuzOrder: HTTP 500 Internal Server Error",
                        }));
  // Only order 11 got as far as saving its key, and because its submission failed, the key stays.
  EXPECT_EQ(testing::read_file(journal_file()), R"(["order:5:11"])");
  EXPECT_EQ(submitted("document/sendSuzOrder"), std::vector<std::uint64_t>{11});

  // The next pass tries every one of them again, except the order whose submission failed.
  const auto asked = query_values(kById, "documentId").size();
  ASSERT_EQ(poll(journal), "");
  // Both documents are fetched again in the second pass.
  EXPECT_EQ(query_values(kById, "documentId").size(), asked + 2);
  // The first pass fetches orders 7, 9 and 11. The second skips 11, whose key is kept, and fetches
  // 7 and 9 again.
  EXPECT_EQ(query_values(kOrder, "suzOrderId"),
            (std::vector<std::string>{"7", "9", "11", "7", "9"}));
}

TEST_F(PollTest, ASigningJobWithoutAResultLeavesNothingAndIsTriedAgain) {
  set_documents({signable(1)}, {{7, kOrganization, "заказ", ""}});
  auto journal = load_journal();
  // A signer that throws stands for a signing job that ends without a result. Both the document
  // and the order fail before their keys are saved.
  const Signer faulty = [](const std::string&, const std::string&) -> Result<std::string> {
    throw std::runtime_error("signing job fault");
  };
  ASSERT_EQ(poll(journal, faulty), "");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"Документ 1: CryptoPro signing task failed",
                                                  "Заказ 7: CryptoPro signing task failed"}));
  EXPECT_TRUE(submitted().empty());
  EXPECT_TRUE(journal.entries().empty());
  // Nothing was ever written, so loading the absent file and finding no keys leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(journal_file()));

  // With a signer that works, the next pass signs and submits both.
  ASSERT_EQ(poll(journal), "");
  // The document and then the order are signed and submitted, and both keys are added and removed,
  // leaving "[]".
  EXPECT_EQ(submitted(), (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ(testing::read_file(journal_file()), "[]");
}

TEST_F(PollTest, AConfirmedSubmissionWhoseKeyCannotBeRemovedIsNotSubmittedAgain) {
  set_documents({signable(1)});
  // The service's confirmation comes when the test sends it, after the journal's folder is gone.
  const std::string sign_path = "/api/document/marking/sign";
  // The answer to the sign request is held open until the test pushes "confirmation". This lets
  // the test break the journal's folder while the submission waits.
  testing::Answer confirmation = testing::Answer::json(200, "");
  confirmation.push_stream = "confirmation";
  service_.set_route("POST", sign_path, confirmation);

  auto journal = load_journal();
  ::testing::internal::CaptureStdout();
  std::optional<Status> polled;
  std::atomic<bool> done{false};
  auto task = runtime_->handle().spawn(poll_into(connection(), target(), journal, polled, done));
  // Once the sign request has arrived, the key must already be on disk.
  ASSERT_TRUE(testing::wait_until([&] { return requests_to(sign_path).size() == 1; }, kLimit));
  EXPECT_EQ(testing::read_file(journal_file()), R"(["document:5:1"])");
  const auto folder = journal_file().parent_path();
  const auto aside = folder.string() + ".aside";
  // The real folder is moved aside and a plain file takes its path. Removing the key then cannot
  // be saved, and it fails with ENOTDIR (os error 20).
  std::filesystem::rename(folder, aside);
  testing::write_file(folder, "a file");
  ASSERT_TRUE(
      testing::wait_until([&] { return service_.push("confirmation", "true").sent == 1; }, kLimit));
  service_.end_stream("confirmation");
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }, kLimit));
  // A confirmation whose key cannot be removed prints no "signed document" line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no confirmed line";

  // The failure is recorded against the document. The target's pass still succeeds.
  ASSERT_TRUE(polled && polled->ok());
  EXPECT_EQ(recorded(), std::vector<std::string>{"Документ 1: Not a directory (os error 20)"});
  // The key is gone from memory even though the save failed.
  EXPECT_FALSE(journal.contains(document_key(kOrganization, 1)));
  // The file still holds the key: a restarted loop leaves the document alone.
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_EQ(testing::read_file(journal_file()), R"(["document:5:1"])");
  auto restarted = load_journal();
  ASSERT_EQ(poll(restarted), "");
  // Only the first pass fetched document 1. The restarted pass sees the key and neither fetches
  // nor signs it again.
  EXPECT_EQ(query_values(kById, "documentId"), std::vector<std::string>{"1"});
  EXPECT_EQ(requests_to(sign_path).size(), 1u);
}

TEST_F(PollTest, AFailedListEndsTheTargetsPass) {
  set_documents({signable(1)}, {{7, kOrganization, "заказ", ""}});
  service_.set_route("GET", kFind, testing::Answer::text(500, ""));
  auto journal = load_journal();
  // A failed document list ends the whole pass for this target, and its text is the poll's result.
  EXPECT_EQ(poll(journal), service_.origin() + kFind + ": HTTP 500 Internal Server Error");
  EXPECT_TRUE(requests_to(kPending).empty()) << "the orders are skipped in this pass";

  // A row holding only an id is rejected as a wrongly formatted answer.
  service_.set_route("GET", kFind, testing::Answer::json(200, R"({"rows":[{"id":1}]})"));
  EXPECT_EQ(poll(journal), service_.origin() + kFind + ": HTTP 200 OK, неверный формат ответа");

  service_.reset();
  set_documents({}, {{7, kOrganization, "заказ", ""}});
  // One invalid element (-1) rejects the whole order list, so order 7 is not submitted either.
  service_.set_route("GET", kPending, testing::Answer::json(200, R"([7,-1])"));
  EXPECT_EQ(poll(journal), service_.origin() + kPending + ": HTTP 200 OK, неверный формат ответа");
  EXPECT_TRUE(submitted().empty());
}

TEST_F(PollTest, AKeyThatCannotBeSavedStopsTheSubmission) {
  set_documents({signable(1)});
  auto journal = load_journal();
  // The journal's folder is replaced by a file: no save can succeed.
  std::filesystem::create_directories(journal_file().parent_path());
  std::filesystem::remove_all(journal_file().parent_path());
  testing::write_file(journal_file().parent_path(), "a file");

  ASSERT_EQ(poll(journal), "");
  EXPECT_EQ(recorded(), std::vector<std::string>{"Документ 1: Not a directory (os error 20)"});
  EXPECT_TRUE(submitted().empty());
  // The key stays in memory: this task does not try the document again.
  const auto fetched = query_values(kById, "documentId").size();
  ASSERT_EQ(poll(journal), "");
  EXPECT_EQ(query_values(kById, "documentId").size(), fetched);
}

}  // namespace
}  // namespace plomix::documents
