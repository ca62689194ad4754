#pragma once

// FakeService: the remote service as the tests see it. It runs tests/fakes/fake_service.py as a
// child process: HTTPS on 127.0.0.1 with a certificate authority made for this test, reached the
// way the program reaches the real service, through a CONNECT proxy named in HTTPS_PROXY and
// trusting the authority through SSL_CERT_FILE.
//
//   testing::FakeService service;                 // starts; throws when it cannot
//   testing::ScopedServiceEnvironment env(service.environment());  // HTTPS_PROXY, SSL_CERT_FILE
//   service.set_route("GET", "/auth/user", testing::Answer::json(200, R"({"client":{}})"));
//   ... run the code under test against service.origin() ...
//   auto seen = service.requests();               // method, path, query, headers, body bytes
//   auto tunnels = service.proxy_connects();      // "plomix.ru:443", ...
//
// Hosts: the service's domain and every subdomain of it are served (one certificate covers them);
// set_host_mode gives one host a certificate of another host, a tunnel that never speaks, or a
// proxy that cannot reach it. Answers are scripted per method and path: a route holds a list of
// answers taken in turn, the last one repeating. Requests without a route get 404 "no route".
// A child program under test gets the same setup from environment().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plomix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One piece of a streamed body, sent after waiting `delay`.
struct Piece {
  std::string data;
  std::chrono::milliseconds delay{0};
};

// One scripted answer of the fake service.
struct Answer {
  enum class Action { Answer, Hang, Drop };       // answer; never answer; close without answering
  enum class Framing { Length, Chunked, Close };  // Content-Length, chunked, end of connection
  enum class End { Complete, Hang, Drop };        // after the body: finish; stay silent; cut it

  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line
  Action action = Action::Answer;
  std::optional<Framing> framing;  // default: Chunked with `pieces`, else Length
  std::vector<Piece> pieces;       // when set, the body is these pieces instead of `body`
  std::size_t drip_size = 0;       // when set, `body` goes out in pieces of this size ...
  std::chrono::milliseconds drip_interval{0};  // ... with this pause between them
  End end = End::Complete;
  // When set, the body is chunked and its pieces are what FakeService::push sends to this name
  // while the client listens (a live event stream); `end_stream` ends it.
  std::string push_stream;

  static Answer text(int status, std::string body);
  static Answer json(int status, std::string body);  // with Content-Type: application/json
  // A body of `prefix` and `count` copies of `unit` (built by the fake, so huge bodies cost
  // nothing here).
  static Answer repeated(int status, std::string unit, std::size_t count, std::string prefix = {});
  static Answer hang();  // reads the request and never answers

  // Marking challenges: the body becomes a new challenge {"data", "uuid"} that the fake
  // remembers (`challenge_data`, when set, is its data) ...
  bool issue_challenge = false;
  std::string challenge_data;
  // ... and a request whose body does not carry a valid signature of one is answered with 403
  // {"error":"error_signature_rejected"} instead of this answer.
  bool verify_challenge = false;
  static Answer challenge();
  static Answer verified(Answer then);

  // Internal: the body is `repeat_prefix` and `repeat_count` copies of `repeat_unit` when the
  // count is set.
  std::string repeat_prefix;
  std::string repeat_unit;
  std::size_t repeat_count = 0;
};

struct RecordedRequest {
  int connection = 0;  // the service's number of the TLS connection it came on (1, 2, ...)
  std::string target;  // the CONNECT target ("plomix.ru:443"), empty for a direct connection
  std::string method;
  std::string version;  // "HTTP/1.1"
  std::string path;
  std::optional<std::string> query;  // after "?", nothing when there was no "?"
  HeaderList headers;                // in the order sent, names as sent
  std::string body;                  // the exact bytes
  double time = 0;                   // when its head arrived, on the fake's clock (seconds)

  // The value of the first header with this name (compared without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One signature of a challenge that the fake checked.
struct ChallengeCheck {
  std::string uuid;
  std::optional<std::string> query;  // of the request that carried it
  bool ok = false;
  std::string reason;  // why it was refused (OpenSSL's words when the signature is bad)
  std::string content;  // what the signature holds
};

struct ProxyConnect {
  std::string method;  // "CONNECT" unless a client misbehaved
  std::string target;  // "host:port"
  HeaderList headers;
};

struct ServiceConnection {
  int id = 0;
  std::string target;
  bool open = false;
  std::string tls;  // the protocol version agreed: "TLSv1.3", "TLSv1.2"
};

enum class HostMode {
  Normal,       // the service's certificate
  OtherCert,    // a valid certificate, from the same authority, of the host "other-host.test"
  Stall,        // the tunnel opens, then nothing is ever said
  Unreachable,  // the proxy answers the CONNECT with 502
  Tls12,        // the service's certificate, TLS 1.2 at most
};

// The print gateway the fake serves (see fake_service.py, command "gateway").
struct GatewayScript {
  std::string id;
  std::uint64_t organization_id = 0;
  std::string secret;
  std::vector<std::string> jobs;  // JSON objects, handed out by claims in this order, once each
  std::size_t batch = 1;          // jobs per claim reply
  std::chrono::milliseconds claim_delay{0};
  std::vector<Answer> complete;  // answers to completions in turn (none: 200 with {})
};

// What the fake's print gateway has done so far.
struct GatewayRecord {
  std::vector<std::string> handed;                           // job ids, in claim order
  std::map<std::string, std::vector<std::string>> outcomes;  // job id -> accepted bodies
  std::size_t claims = 0;                                    // claim requests
  std::size_t queued = 0;                                    // jobs not handed out yet
};

class FakeService {
 public:
  // Starts the fake for the service domain the program is built for (PLOMIX_SERVICE_DOMAIN).
  FakeService();
  explicit FakeService(std::string domain);
  ~FakeService();  // stops the child and removes its folder
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void set_route(const std::string& method, const std::string& path, Answer answer);
  // Requests take these answers in turn; the last one repeats.
  void set_route(const std::string& method, const std::string& path, std::vector<Answer> answers);
  void set_host_mode(const std::string& host, HostMode mode);
  // Forgets routes, host modes and every record.
  void reset();
  // The authority that signatures of marking challenges must chain to.
  void set_marking_authority(const std::string& ca_pem);
  [[nodiscard]] std::vector<ChallengeCheck> challenge_checks() const;

  // One piece to every client now reading an answer with this `push_stream`.
  struct Pushed {
    int sent = 0;     // how many connections it went to
    double time = 0;  // when, on the fake's clock (seconds), as RecordedRequest::time
  };
  Pushed push(const std::string& stream, const std::string& data);
  // Ends those answers' bodies.
  void end_stream(const std::string& stream);

  // The print gateway: a new script with an empty record; more jobs; what it did.
  void set_gateway(const GatewayScript& script);
  void add_gateway_jobs(const std::vector<std::string>& jobs);
  [[nodiscard]] GatewayRecord gateway_record() const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<ProxyConnect> proxy_connects() const;
  [[nodiscard]] std::vector<ServiceConnection> connections() const;
  // Waits until `predicate(connections())` holds; false when `limit` passed first.
  template <class Predicate>
  bool wait_for_connections(Predicate predicate,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  [[nodiscard]] const std::string& domain() const;
  // "https://" + domain, the origin the program uses for the service.
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::string ca_file() const;
  [[nodiscard]] std::string proxy_url() const;  // "http://127.0.0.1:PORT"
  [[nodiscard]] int proxy_port() const;
  // The port of the same HTTPS service without the proxy (for https://127.0.0.1:PORT/...; its
  // certificate names the domain, not the address).
  [[nodiscard]] int direct_port() const;
  // A loopback port that refuses every connection (held by the fake, so no one else takes it).
  [[nodiscard]] int closed_port() const;
  // What a process needs to reach the fake: the proxy variables, SSL_CERT_FILE, no NO_PROXY.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> environment() const;

  // Sends one JSON command line of the fake's protocol and returns its reply line; throws when
  // the fake refused it. For the sections of the fake that have a support file of their own
  // (support/document_service.hpp).
  std::string command(const std::string& json_line) const;

 private:
  struct Child;
  std::string call(const std::string& command) const;
  std::unique_ptr<Child> child_;
};

// Changes this process's environment (a value sets a variable, nothing removes it) and restores
// it afterwards; FakeService::environment() gives what reaching the fake needs.
class ScopedServiceEnvironment {
 public:
  explicit ScopedServiceEnvironment(std::map<std::string, std::optional<std::string>> changes);
  ~ScopedServiceEnvironment();
  ScopedServiceEnvironment(const ScopedServiceEnvironment&) = delete;
  ScopedServiceEnvironment& operator=(const ScopedServiceEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// --- templates -------------------------------------------------------------------------------

void sleep_briefly();

template <class Predicate>
bool FakeService::wait_for_connections(Predicate predicate, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate(connections())) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    sleep_briefly();
  }
  return true;
}

}  // namespace plomix::testing
