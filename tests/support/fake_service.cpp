/*
 * Runs the fake HTTPS service and its proxy as a child Python process and talks to it over two
 * pipes: one JSON command per line in, one reply line out. The constructor spawns the process and
 * reads a start line holding the ports and the CA file. Every later method builds a command, sends
 * it through call under the child's mutex, and checks the reply with parse_reply, which throws on
 * unreadable text or a refusal. Bodies travel hex-encoded in both directions. Destruction closes
 * the child's input, waits briefly, kills the process if it is still running, and removes its
 * temporary folder.
 */
#include "support/fake_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/json.hpp"
#include "util/random.hpp"

// The current process environment, passed to posix_spawn so that the child inherits the variables
// a test has set.
extern char** environ;

namespace plomix::testing {

namespace {

// The interpreter is started from this fixed path, which also serves as argv[0].
const char* const kPython = "/usr/bin/python3";

// Lowercase hex, two digits per byte; for example "\n" becomes "0a". This lets any byte, including
// control and non-ASCII bytes, pass through a JSON line unchanged.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses hex, expecting lowercase digits. Pairs are read while two characters remain, so an odd
// trailing character is ignored.
std::string unhex(std::string_view text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
  return out;
}

// Converts the wire's arrays into name/value pairs. A short array is padded with empty strings,
// and entries past the second are ignored.
HeaderList to_header_list(const std::vector<std::vector<std::string>>& pairs) {
  HeaderList out;
  for (const auto& pair : pairs)
    out.emplace_back(pair.size() > 0 ? pair[0] : "", pair.size() > 1 ? pair[1] : "");
  return out;
}

void write_headers(json::Writer& w, const HeaderList& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) {
    w.begin_array();
    w.value(name);
    w.value(value);
    w.end_array();
  }
  w.end_array();
}

// Writes one Answer as the object the fake reads. A positive repeat_count sends body_repeat
// instead of body_hex. Framing, chunks, drip, challenge and push are written only when they are
// set.
void write_answer(json::Writer& w, const Answer& a) {
  w.begin_object();
  w.member("status", static_cast<std::int64_t>(a.status));
  w.key("headers");
  write_headers(w, a.headers);
  if (a.repeat_count > 0) {
    w.key("body_repeat");
    w.begin_object();
    w.member("prefix", a.repeat_prefix);
    w.member("text", a.repeat_unit);
    w.member("count", static_cast<std::uint64_t>(a.repeat_count));
    w.end_object();
  } else {
    w.member("body_hex", hex(a.body));
  }
  w.member("delay_ms", static_cast<std::int64_t>(a.delay.count()));
  // The enum's value is used as the index, so each table must list names in the same order as its
  // enumerators.
  static const char* const actions[] = {"answer", "hang", "drop"};
  w.member("action", actions[static_cast<int>(a.action)]);
  if (a.framing) {
    static const char* const framings[] = {"length", "chunked", "close"};
    w.member("framing", framings[static_cast<int>(*a.framing)]);
  }
  if (!a.pieces.empty()) {
    w.key("chunks");
    w.begin_array();
    for (const auto& piece : a.pieces) {
      w.begin_object();
      w.member("data_hex", hex(piece.data));
      w.member("delay_ms", static_cast<std::int64_t>(piece.delay.count()));
      w.end_object();
    }
    w.end_array();
  }
  if (a.drip_size > 0) {
    w.key("drip");
    w.begin_object();
    w.member("size", static_cast<std::uint64_t>(a.drip_size));
    w.member("interval_ms", static_cast<std::int64_t>(a.drip_interval.count()));
    w.end_object();
  }
  static const char* const ends[] = {"complete", "hang", "drop"};
  w.member("end", ends[static_cast<int>(a.end)]);
  if (a.issue_challenge) {
    w.member("challenge", true);
    w.member("challenge_data", a.challenge_data);
  }
  if (a.verify_challenge)
    w.member("verify_challenge", true);
  if (!a.push_stream.empty())
    w.member("push", a.push_stream);
  w.end_object();
}

// The fake's start line: the proxy port, the direct HTTPS port, a port nothing listens on, and the
// CA file.
struct Ready {
  int proxy = 0;
  int https = 0;
  int closed = 0;
  std::string ca_file;
};
void read_json(json::Reader& r, Ready& v) {
  r.read_struct("Ready",
                {json::required("proxy", v.proxy), json::required("https", v.https),
                 json::required("closed", v.closed), json::required("ca_file", v.ca_file)});
}

// One recorded request as the fake reports it. The target and query may be absent, and the body
// arrives as hex.
struct WireRequest {
  int connection = 0;
  std::optional<std::string> target;
  std::string method, version, path;
  std::optional<std::string> query;
  std::vector<std::vector<std::string>> headers;
  std::string body_hex;
  double time = 0;
};
void read_json(json::Reader& r, WireRequest& v) {
  r.read_struct("Request", {json::required("connection", v.connection),
                            json::field("target", v.target), json::required("method", v.method),
                            json::required("version", v.version), json::required("path", v.path),
                            json::field("query", v.query), json::required("headers", v.headers),
                            json::required("body_hex", v.body_hex), json::field("time", v.time)});
}

struct WireConnect {
  std::string method, target;
  std::vector<std::vector<std::string>> headers;
};
void read_json(json::Reader& r, WireConnect& v) {
  r.read_struct("Connect", {json::required("method", v.method), json::required("target", v.target),
                            json::required("headers", v.headers)});
}

struct WireConnection {
  int id = 0;
  std::optional<std::string> target;
  bool open = false;
  std::optional<std::string> tls;
};
void read_json(json::Reader& r, WireConnection& v) {
  r.read_struct("Connection", {json::required("id", v.id), json::field("target", v.target),
                               json::required("open", v.open), json::field("tls", v.tls)});
}

struct WireCheck {
  std::optional<std::string> uuid;
  std::optional<std::string> query;
  bool ok = false;
  std::string reason;
  std::optional<std::string> content;
};
void read_json(json::Reader& r, WireCheck& v) {
  r.read_struct("Check", {json::field("uuid", v.uuid), json::field("query", v.query),
                          json::required("ok", v.ok), json::required("reason", v.reason),
                          json::field("content", v.content)});
}

// All commands share this reply shape. A reply fills only the members its command produces, and
// the others keep their defaults.
struct Reply {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<WireRequest> requests;
  std::vector<WireConnect> connects;
  std::vector<WireConnection> connections;
  std::vector<WireCheck> checks;
  int sent = 0;
  double time = 0;
};
void read_json(json::Reader& r, Reply& v) {
  r.read_struct("Reply",
                {json::required("ok", v.ok), json::field("error", v.error),
                 json::field("requests", v.requests), json::field("connects", v.connects),
                 json::field("connections", v.connections), json::field("checks", v.checks),
                 json::field("sent", v.sent), json::field("time", v.time)});
}

// Throws when the line is not a readable Reply, or when ok is false; the fake's error text is
// used, or "?" when it gives none.
Reply parse_reply(const std::string& line) {
  auto reply = json::parse<Reply>(line);
  if (!reply)
    throw std::runtime_error("fake service: unreadable reply: " + reply.error() + ": " + line);
  if (!reply->ok)
    throw std::runtime_error("fake service refused a command: " + reply->error.value_or("?"));
  return std::move(*reply);
}

}  // namespace

// The child process and the pipes to it. The mutex lets call pair each command with its own reply
// even when several threads use one FakeService.
struct FakeService::Child {
  std::string domain;
  std::filesystem::path folder;
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string pending;  // bytes read from the child after the last full line
  Ready ready;
  mutable std::mutex mutex;

  // Returns the next line without its newline. It reads up to 64 KiB at a time and keeps anything
  // after the newline in pending for the next call. A read interrupted by a signal is retried; end
  // of file or an error throws.
  std::string read_line() {
    for (;;) {
      auto end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      ssize_t got = ::read(from_child, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        throw std::runtime_error("fake service ended unexpectedly");
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Sends the line and a newline in full, looping over partial writes and retrying after EINTR.
  void write_line(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t put = ::write(to_child, data.data() + done, data.size() - done);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        throw std::runtime_error("fake service does not take commands");
      done += static_cast<std::size_t>(put);
    }
  }

  // The order matters. Closing the input first lets the child exit on its own. The destructor then
  // polls up to 100 times, 20 ms apart (about 2 s), before sending SIGKILL, and after that closes
  // the read end and removes the folder, ignoring any errors.
  ~Child() {
    if (to_child >= 0)
      ::close(to_child);  // end of input: the fake exits by itself
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    if (from_child >= 0)
      ::close(from_child);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Uses the domain fixed at build time by PLOMIX_SERVICE_DOMAIN.
FakeService::FakeService() : FakeService(PLOMIX_SERVICE_DOMAIN) {}

FakeService::FakeService(std::string domain) : child_(std::make_unique<Child>()) {
  Child& c = *child_;
  c.domain = std::move(domain);
  // A random 12-character suffix keeps fakes from parallel tests in separate folders.
  c.folder = std::filesystem::temp_directory_path() / ("plomix-fake-" + util::random_alnum(12));
  std::filesystem::create_directories(c.folder);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the pipe ends from staying open in the child. The dup2 actions still give it
  // stdin and stdout, because dup2 does not copy that flag to the new descriptor.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("fake service: no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string script = std::string(PLOMIX_SOURCE_DIR) + "/tests/fakes/fake_service.py";
  const std::string folder = c.folder.string();
  // "-u" makes Python unbuffered, so each reply line reaches the pipe as soon as it is printed.
  std::vector<std::string> args = {kPython, "-u", script, "--dir", folder, "--domain", c.domain};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&c.pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps only the write end of the child's stdin and the read end of its stdout.
  c.to_child = in_pipe[1];
  c.from_child = out_pipe[0];
  // Throwing here still destroys child_, which closes both pipes and removes the folder. pid is
  // reset so the destructor does not wait for a process that never started.
  if (spawned != 0) {
    c.pid = -1;
    throw std::runtime_error("fake service: cannot start " + std::string(kPython));
  }
  // Blocks until the fake prints its start line; the accessors below read the saved ports and CA
  // file.
  auto ready = json::parse<Ready>(c.read_line());
  if (!ready)
    throw std::runtime_error("fake service: bad start line: " + ready.error());
  c.ready = std::move(*ready);
}

FakeService::~FakeService() = default;

// The lock covers both the write and the read, so a reply can never be taken by another thread's
// command.
std::string FakeService::call(const std::string& command) const {
  std::lock_guard lock(child_->mutex);
  child_->write_line(command);
  return child_->read_line();
}

// Checks the reply, then returns the raw line so callers can parse members that Reply does not
// cover.
std::string FakeService::command(const std::string& json_line) const {
  std::string reply = call(json_line);
  parse_reply(reply);
  return reply;
}

// A single answer is sent as a list of one.
void FakeService::set_route(const std::string& method, const std::string& path, Answer answer) {
  std::vector<Answer> answers;
  answers.push_back(std::move(answer));
  set_route(method, path, std::move(answers));
}

void FakeService::set_route(const std::string& method, const std::string& path,
                            std::vector<Answer> answers) {
  json::Writer w;
  w.begin_object();
  w.member("cmd", "route");
  w.member("method", method);
  w.member("path", path);
  w.key("answers");
  w.begin_array();
  for (const auto& answer : answers)
    write_answer(w, answer);
  w.end_array();
  w.end_object();
  parse_reply(call(w.text()));
}

void FakeService::set_host_mode(const std::string& host, HostMode mode) {
  // As with the Answer tables, the HostMode value indexes this list, so the order must match.
  static const char* const modes[] = {"normal", "other_cert", "stall", "unreachable", "tls12"};
  json::Writer w;
  w.begin_object();
  w.member("cmd", "host");
  w.member("host", host);
  w.member("mode", modes[static_cast<int>(mode)]);
  w.end_object();
  parse_reply(call(w.text()));
}

// --- print gateway ---------------------------------------------------------------------------

namespace {

// The gateway_state reply, read separately from Reply because its members are specific to this
// command.
struct WireGatewayState {
  std::vector<std::string> handed;
  std::map<std::string, std::vector<std::string>> outcomes;
  std::size_t claims = 0;
  std::size_t queued = 0;
};
void read_json(json::Reader& r, WireGatewayState& v) {
  r.read_struct("GatewayState",
                {json::required("handed", v.handed), json::required("outcomes", v.outcomes),
                 json::required("claims", v.claims), json::required("queued", v.queued)});
}

// The jobs as a JSON array of the objects given as text.
std::string job_array(const std::vector<std::string>& jobs) {
  std::string out = "[";
  for (const auto& job : jobs)
    out += (out.size() > 1 ? "," : "") + job;
  return out + "]";
}

}  // namespace

void FakeService::set_gateway(const GatewayScript& script) {
  json::Writer w;
  w.begin_object();
  w.member("cmd", "gateway");
  w.member("id", script.id);
  w.member("organization_id", script.organization_id);
  w.member("secret", script.secret);
  w.member("batch", static_cast<std::uint64_t>(script.batch));
  w.member("claim_delay_ms", static_cast<std::int64_t>(script.claim_delay.count()));
  w.key("complete");
  w.begin_array();
  for (const auto& answer : script.complete)
    write_answer(w, answer);
  w.end_array();
  w.end_object();
  // The writer's text ends with the object's closing brace, so inserting at size() - 1 makes jobs
  // its last member.
  std::string command = w.take();
  // The jobs go in as they are, so that a test can send a job of any shape.
  command.insert(command.size() - 1, R"(,"jobs":)" + job_array(script.jobs));
  parse_reply(call(command));
}

void FakeService::add_gateway_jobs(const std::vector<std::string>& jobs) {
  parse_reply(call(R"({"cmd":"gateway_jobs","jobs":)" + job_array(jobs) + "}"));
}

// The line is parsed twice: as a Reply to check ok, then as gateway state for its own members.
GatewayRecord FakeService::gateway_record() const {
  const std::string line = call(R"({"cmd":"gateway_state"})");
  parse_reply(line);
  auto state = json::parse<WireGatewayState>(line);
  if (!state)
    throw std::runtime_error("fake service: unreadable gateway state: " + state.error());
  return {std::move(state->handed), std::move(state->outcomes), state->claims, state->queued};
}

void FakeService::reset() {
  parse_reply(call(R"({"cmd":"reset"})"));
}

// Returns the sent and time members from the fake's reply to this push.
FakeService::Pushed FakeService::push(const std::string& stream, const std::string& data) {
  json::Writer w;
  w.begin_object();
  w.member("cmd", "push");
  w.member("stream", stream);
  w.member("data_hex", hex(data));
  w.end_object();
  Reply reply = parse_reply(call(w.text()));
  return {reply.sent, reply.time};
}

// The same push command with end set and no data.
void FakeService::end_stream(const std::string& stream) {
  json::Writer w;
  w.begin_object();
  w.member("cmd", "push");
  w.member("stream", stream);
  w.member("end", true);
  w.end_object();
  parse_reply(call(w.text()));
}

void FakeService::set_marking_authority(const std::string& ca_pem) {
  json::Writer w;
  w.begin_object();
  w.member("cmd", "marking_ca");
  w.member("pem", ca_pem);
  w.end_object();
  parse_reply(call(w.text()));
}

// An absent uuid or content becomes an empty string, while query stays optional.
std::vector<ChallengeCheck> FakeService::challenge_checks() const {
  std::vector<ChallengeCheck> out;
  for (auto& wire : parse_reply(call(R"({"cmd":"marking_checks"})")).checks)
    out.push_back({wire.uuid.value_or(""), std::move(wire.query), wire.ok, std::move(wire.reason),
                   wire.content.value_or("")});
  return out;
}

// Converts each recorded request: an absent target becomes empty, header pairs become a
// HeaderList, and the hex body is decoded back to bytes.
std::vector<RecordedRequest> FakeService::requests() const {
  std::vector<RecordedRequest> out;
  for (auto& wire : parse_reply(call(R"({"cmd":"requests"})")).requests) {
    RecordedRequest r;
    r.connection = wire.connection;
    r.target = wire.target.value_or("");
    r.method = std::move(wire.method);
    r.version = std::move(wire.version);
    r.path = std::move(wire.path);
    r.query = std::move(wire.query);
    r.headers = to_header_list(wire.headers);
    r.body = unhex(wire.body_hex);
    r.time = wire.time;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ProxyConnect> FakeService::proxy_connects() const {
  std::vector<ProxyConnect> out;
  for (auto& wire : parse_reply(call(R"({"cmd":"connects"})")).connects)
    out.push_back({std::move(wire.method), std::move(wire.target), to_header_list(wire.headers)});
  return out;
}

std::vector<ServiceConnection> FakeService::connections() const {
  std::vector<ServiceConnection> out;
  for (auto& wire : parse_reply(call(R"({"cmd":"connections"})")).connections)
    out.push_back({wire.id, wire.target.value_or(""), wire.open, wire.tls.value_or("")});
  return out;
}

const std::string& FakeService::domain() const {
  return child_->domain;
}
// Always https with no port, so requests to the origin use the default port and go through the
// proxy set in environment().
std::string FakeService::origin() const {
  return "https://" + child_->domain;
}
std::string FakeService::ca_file() const {
  return child_->ready.ca_file;
}
int FakeService::proxy_port() const {
  return child_->ready.proxy;
}
int FakeService::direct_port() const {
  return child_->ready.https;
}
int FakeService::closed_port() const {
  return child_->ready.closed;
}
std::string FakeService::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port());
}

// Points both spellings of HTTPS_PROXY at the fake and makes its CA file the certificate file.
// ALL_PROXY, NO_PROXY (both spellings) and SSL_CERT_DIR are mapped to nullopt, which
// ScopedServiceEnvironment treats as unset.
std::map<std::string, std::optional<std::string>> FakeService::environment() const {
  return {
      {"HTTPS_PROXY", proxy_url()}, {"https_proxy", proxy_url()},   {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},  {"NO_PROXY", std::nullopt},     {"no_proxy", std::nullopt},
      {"SSL_CERT_FILE", ca_file()}, {"SSL_CERT_DIR", std::nullopt},
  };
}

// Matches names case-insensitively over ASCII letters only and returns the first match, or nullopt
// if no header matches.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name))
      return value;
  }
  return std::nullopt;
}

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Same as text, plus a Content-Type: application/json header.
Answer Answer::json(int status, std::string body) {
  Answer a = text(status, std::move(body));
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Answer Answer::repeated(int status, std::string unit, std::size_t count, std::string prefix) {
  Answer a;
  a.status = status;
  a.repeat_prefix = std::move(prefix);
  a.repeat_unit = std::move(unit);
  a.repeat_count = count;
  return a;
}

// A 200 JSON answer with an empty body, marked so that the fake issues a challenge.
Answer Answer::challenge() {
  Answer a = json(200, "");
  a.issue_challenge = true;
  return a;
}

// Returns the given answer marked so that the fake verifies the challenge before giving it.
Answer Answer::verified(Answer then) {
  then.verify_challenge = true;
  return then;
}

Answer Answer::hang() {
  Answer a;
  a.action = Action::Hang;
  return a;
}

// Each name's previous value, or nullopt if it was unset, is saved before the change. A nullopt
// change unsets the variable.
ScopedServiceEnvironment::ScopedServiceEnvironment(
    std::map<std::string, std::optional<std::string>> changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Restores every saved name by setting or unsetting it. Nested scopes undo in reverse order
// because C++ destroys locals in reverse.
ScopedServiceEnvironment::~ScopedServiceEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// A fixed 20 ms pause.
void sleep_briefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace plomix::testing
