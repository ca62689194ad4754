#pragma once

// The document service of the fake (its "documents" section): marking documents and SUZ orders
// waiting for a signature, the routes of the document loop over them, and every submission it
// received with the result of `openssl cms -verify` of its detached signature against the
// content the fake handed out and the test authority.
//
//   testing::set_documents(service, "/api/", root_pem_file,
//                          {{.id = 17, .organization_id = 5}},        // "CREATED", content "..."
//                          {{.id = 9, .organization_id = 5}});
//   ... run the loop ...
//   for (auto& s : testing::submissions(service)) EXPECT_TRUE(s.verified) << s.verify_error;

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace plomix::testing {

struct FakeDocument {
  std::uint64_t id = 0;
  std::uint64_t organization_id = 0;
  std::string status = "CREATED";
  std::string type = "UTD";
  // The text to sign; nothing leaves the member out.
  std::optional<std::string> content = std::string("содержимое документа");
  // More JSON members as the service shows them, e.g. R"("number":"")" or R"("service":null)".
  std::string members;
  // The fake's controls (see fake_service.py), e.g. R"("_answer":"false")".
  std::string controls;
};

struct FakeOrder {
  std::uint64_t id = 0;
  std::uint64_t organization_id = 0;
  std::string document = "заказ СУЗ";
  std::string controls;
};

struct Submission {
  std::string route;  // "document/marking/sign", "marking/applied", ..., "document/sendSuzOrder"
  std::optional<std::uint64_t> id;
  std::string body;
  bool verified = false;
  std::string verify_error;
};

// Replaces the fake's documents, orders and submissions; the routes live under `prefix`.
void set_documents(const FakeService& service, const std::string& prefix,
                   const std::string& ca_file, const std::vector<FakeDocument>& documents,
                   const std::vector<FakeOrder>& orders = {});

// Every submission so far, in arrival order.
[[nodiscard]] std::vector<Submission> submissions(const FakeService& service);

}  // namespace plomix::testing
