#pragma once

// SigningOnFakeService: the document loop's world in this process. The service is the fake (real
// HTTPS through its proxy, with its document section), the session lives in the test run's real
// Secret Service, signatures are made by the real plomix-tray-cms helper from a certificate store
// holding a certificate of the test authority, and the journal and lock file live beside a
// config.json of this test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "documents/documents.hpp"
#include "support/document_service.hpp"
#include "support/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace plomix::documents {

// The configured organisation that is signed for.
inline constexpr std::uint64_t kOrganization = 5;

class SigningOnFakeService : public testing::ManagerOnFakeService {
 protected:
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    if (IsSkipped())
      return;
    leaf_ = pki_.issue({{{"C", "RU"}, {"CN", "ООО Ромашка"}}});
    testing::write_file(testing::store_folder_in(dir_ / "data") / "signer.pem",
                        leaf_.certificate_pem + pki_.intermediate_pem() + leaf_.key_pem);
    testing::write_file(root_file(), pki_.root_pem());
    auto client = platform::http::Client::create({platform::http::DOCUMENT_TIMEOUT});
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(*client));
  }

  [[nodiscard]] std::filesystem::path root_file() const { return dir_ / "root.pem"; }
  [[nodiscard]] std::filesystem::path journal_file() const {
    return dir_ / "settings" / "signing-pending.json";
  }
  [[nodiscard]] MarkingOrganization target() const {
    return {kOrganization, leaf_.thumbprint, false, false};
  }

  // The documents base of a cabinet served from the service's root.
  [[nodiscard]] std::string base() const { return service_.origin() + "/api/"; }

  void set_documents(const std::vector<testing::FakeDocument>& documents,
                     const std::vector<testing::FakeOrder>& orders = {}) {
    testing::set_documents(service_, "/api/", root_file().string(), documents, orders);
  }

  [[nodiscard]] Connection connection() const {
    return {runtime_->handle(), *client_, *url::parse(base()), "tok"};
  }

  [[nodiscard]] SubmissionJournal load_journal() const {
    auto journal = SubmissionJournal::load_from(journal_file());
    EXPECT_TRUE(journal.ok()) << (journal ? "" : journal.error());
    return std::move(*journal);
  }

  // One poll_organization of the target with `journal` (and `sign` for the signatures); its
  // outcome's text ("" for success).
  std::string poll(SubmissionJournal& journal, Signer sign = cryptopro_signer()) {
    Connection through = connection();
    through.sign = std::move(sign);
    Status polled = block_on(poll_organization(through, target(), journal));
    return polled ? std::string() : polled.error();
  }

  // The ids that reached the fake in submissions to `route` (any route when empty).
  [[nodiscard]] std::vector<std::uint64_t> submitted(const std::string& route = "") const {
    std::vector<std::uint64_t> out;
    for (const auto& s : testing::submissions(service_)) {
      EXPECT_TRUE(s.verified) << s.route << " " << s.body << ": " << s.verify_error;
      if (route.empty() || s.route == route)
        out.push_back(s.id.value_or(0));
    }
    return out;
  }

  // The messages recorded under "Подпись документов", in order.
  [[nodiscard]] static std::vector<std::string> recorded() { return journal(std::string(SOURCE)); }

  // The values of query parameter `name` in the requests to `path`, in order.
  [[nodiscard]] std::vector<std::string> query_values(const std::string& path,
                                                      const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : requests_to(path)) {
      std::string query = "&" + r.query.value_or("") + "&";
      auto at = query.find("&" + name + "=");
      if (at == std::string::npos)
        continue;
      auto start = at + name.size() + 2;
      out.push_back(query.substr(start, query.find('&', start) - start));
    }
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv config_path_{"PLOMIX_TRAY_CONFIG_PATH",
                                  (dir_ / "settings" / "config.json").c_str()};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  testing::TestPki pki_;
  testing::Leaf leaf_;
  std::optional<platform::http::Client> client_;
};

}  // namespace plomix::documents
