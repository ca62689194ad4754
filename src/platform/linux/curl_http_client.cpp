// The HTTPS client on libcurl's multi interface. Each client owns one curl multi handle (its
// connection pool) and one thread that drives it with curl_multi_poll; nothing else ever touches
// a curl handle. A task that awaits a transfer registers a completion handler with the transfer;
// the curl thread records what happened (headers, body bytes, the end) and posts that handler to
// the task's own executor. Cancelling the wait or dropping the owner asks the curl thread to
// remove the transfer, which closes its connection since the transfer was not complete.
//
// Body bytes are handed over through a small buffer: when the reader falls behind, the transfer is
// paused, so an answer never holds more memory than the buffer and the reader's own limit.
//
// libcurl itself (with the twenty libraries it brings, and OpenSSL's initialisation) is loaded
// when a client makes its first request, and a client's curl thread starts then: a program that
// waits for its first local request, or has no session, does not pay for them.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http_client.hpp"
#include "platform/shared_library.hpp"
#include "util/ascii.hpp"

namespace plomix::platform::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Reading pauses once this much body is waiting for the reader.
constexpr std::size_t kPauseAtBytes = 64 * 1024;
// TLS 1.2 or 1.3.
constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
// A waiting task looks again at least this often, whatever it was told.
constexpr std::chrono::milliseconds kLongestWait{250};
// The curl thread looks at its deadlines at least this often.
constexpr std::chrono::milliseconds kLongestPoll{500};

// The functions of libcurl that the client calls, with the types of libcurl's own header.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The ABI of the header the client is compiled against (libcurl 7.16 and later).
constexpr const char* kCurlLibrary = "libcurl.so.4";

Status bind_curl(const platform::SharedLibrary& library, Curl& c) {
  if (Status bound = platform::SharedLibrary::all_of(
          {library.bind(c.global_init, "curl_global_init"),
           library.bind(c.easy_init, "curl_easy_init"),
           library.bind(c.easy_setopt, "curl_easy_setopt"),
           library.bind(c.easy_pause, "curl_easy_pause"),
           library.bind(c.easy_strerror, "curl_easy_strerror"),
           library.bind(c.easy_cleanup, "curl_easy_cleanup"),
           library.bind(c.multi_init, "curl_multi_init"),
           library.bind(c.multi_add_handle, "curl_multi_add_handle"),
           library.bind(c.multi_remove_handle, "curl_multi_remove_handle"),
           library.bind(c.multi_perform, "curl_multi_perform"),
           library.bind(c.multi_info_read, "curl_multi_info_read"),
           library.bind(c.multi_poll, "curl_multi_poll"),
           library.bind(c.multi_timeout, "curl_multi_timeout"),
           library.bind(c.multi_wakeup, "curl_multi_wakeup"),
           library.bind(c.multi_cleanup, "curl_multi_cleanup"),
           library.bind(c.slist_append, "curl_slist_append"),
           library.bind(c.slist_free_all, "curl_slist_free_all")});
      !bound)
    return bound;
  const CURLcode global = c.global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return fail(c.easy_strerror(global));
  return {};
}

// libcurl, loaded and initialised once for the process by the first client that starts.
const Result<Curl>& loaded_curl() {
  return platform::load_once<Curl, bind_curl>(kCurlLibrary);
}

// Only called once loaded_curl() has succeeded: every curl handle comes after that.
const Curl& curl() {
  return *loaded_curl();
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

// Failures that mean the connection was never opened (when they strike before it was).
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

// Wakes the task waiting on a transfer; it only posts to that task's executor, so the curl
// thread may call it.
using Waiter = std::function<void()>;

// One request in flight. The fields under `mutex` are shared by the curl thread and the task
// that owns the transfer; the rest belong to the curl thread alone.
struct Transfer {
  std::mutex mutex;
  std::uint64_t generation = 0;  // counts every change a waiter may be waiting for
  std::optional<Waiter> waiter;

  bool headers_ready = false;
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // received, not yet taken by the reader
  bool paused = false;
  bool unpause_wanted = false;
  bool finished = false;
  std::optional<Error> error;  // how it ended, when it did not end well
  bool abort_wanted = false;
  std::optional<Error> abort_reason;
  std::optional<Clock::time_point> idle_deadline;  // streaming: a reader waits until then

  // Fixed at the start.
  Request request;
  Clock::time_point deadline;  // total time-out (until the headers, when streaming)

  // Curl thread only.
  EasyPtr easy;
  SlistPtr header_list;
  bool connected = false;   // connection (and TLS) established: later failures are not connect
  bool in_headers = false;  // between a final status line and the empty line after it
  char error_text[CURL_ERROR_SIZE] = {};

  // Records a change made under the lock and wakes the waiter. The waiter runs under the lock
  // too, so once its owner has taken it away (under the lock) it is never called again, even
  // while the task's executor is going away.
  void changed_locked() {
    ++generation;
    if (waiter && *waiter)
      (*waiter)();
    waiter.reset();
  }
};

class Engine;

}  // namespace detail

namespace detail {

// The curl thread and its multi handle.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(ClientOptions options, std::optional<std::string> ca_file,
         std::optional<std::string> ca_dir)
      : options_(options), ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir)) {}

  ~Engine() {
    if (multi_)
      curl().multi_cleanup(multi_);
  }

  // Called once the last Client copy and Response are gone.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    std::call_once(started_, [this] { start(); });
    {
      std::lock_guard lock(mutex_);
      if (multi_ == nullptr) {
        std::lock_guard transfer_lock(transfer->mutex);
        transfer->finished = true;
        transfer->error = Error{ErrorKind::Transfer, start_error_};
        transfer->changed_locked();
        return;
      }
      incoming_.push_back(std::move(transfer));
    }
    wake();
  }

  // Ends the transfer if it is still running; `reason` is what a waiting reader is told.
  void abort(const std::shared_ptr<Transfer>& transfer,
             std::optional<Error> reason = std::nullopt) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished)
        return;
      transfer->abort_wanted = true;
      if (!transfer->abort_reason)
        transfer->abort_reason = std::move(reason);
    }
    wake();
  }

  void wake() {
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr)
      curl().multi_wakeup(multi_);
  }

  const ClientOptions& options() const { return options_; }

 private:
  // Loads libcurl and starts the curl thread; on failure every request fails with the reason.
  void start() {
    const Result<Curl>& loaded = loaded_curl();
    if (!loaded) {
      start_error_ = loaded.error();
      return;
    }
    CURLM* multi = curl().multi_init();
    if (multi == nullptr) {
      start_error_ = "curl_multi_init failed";
      return;
    }
    {
      std::lock_guard lock(mutex_);
      multi_ = multi;
    }
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          break;
        fresh.swap(incoming_);
      }
      for (auto& transfer : fresh)
        begin(std::move(transfer));
      service_transfers();
      int running = 0;
      curl().multi_perform(multi_, &running);
      while (CURLMsg* message = curl().multi_info_read(multi_, &running)) {
        if (message->msg != CURLMSG_DONE)
          continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end())
          continue;
        auto transfer = found->second;
        finish(transfer, outcome_of(*transfer, message->data.result));
      }
      curl().multi_poll(multi_, nullptr, 0, poll_timeout(), nullptr);
    }
    for (auto& [easy, transfer] : std::unordered_map(active_))
      finish(transfer, Error{ErrorKind::Transfer, "client closed"});
  }

  // Aborts, unpauses and time-outs asked for since the last turn.
  void service_transfers() {
    const auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Transfer>, Error>> ended;
    std::vector<std::shared_ptr<Transfer>> unpause;
    for (auto& [easy, transfer] : active_) {
      std::lock_guard lock(transfer->mutex);
      if (transfer->abort_wanted) {
        ended.emplace_back(
            transfer, transfer->abort_reason.value_or(Error{ErrorKind::Transfer, "cancelled"}));
        continue;
      }
      const bool total_limit_applies = !transfer->request.streaming || !transfer->headers_ready;
      if (total_limit_applies && now >= transfer->deadline) {
        ended.emplace_back(transfer, Error{ErrorKind::Timeout, "the request timed out"});
        continue;
      }
      if (transfer->idle_deadline && now >= *transfer->idle_deadline && transfer->body.empty()) {
        ended.emplace_back(transfer, Error{ErrorKind::Idle, "no data within the idle limit"});
        continue;
      }
      if (transfer->unpause_wanted) {
        transfer->unpause_wanted = false;
        transfer->paused = false;
        unpause.push_back(transfer);
      }
    }
    for (auto& [transfer, error] : ended)
      finish(transfer, std::move(error));
    for (auto& transfer : unpause) {
      if (transfer->easy)
        curl().easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
    }
  }

  int poll_timeout() {
    long curl_ms = -1;
    curl().multi_timeout(multi_, &curl_ms);
    auto wait = kLongestPoll;
    if (curl_ms >= 0)
      wait = std::min(wait, std::chrono::milliseconds(curl_ms));
    const auto now = Clock::now();
    for (auto& [easy, transfer] : active_) {
      std::lock_guard lock(transfer->mutex);
      std::optional<Clock::time_point> next;
      if (!transfer->request.streaming || !transfer->headers_ready)
        next = transfer->deadline;
      if (transfer->idle_deadline && (!next || *transfer->idle_deadline < *next))
        next = transfer->idle_deadline;
      if (next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
      }
    }
    return static_cast<int>(wait.count());
  }

  void begin(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->abort_wanted) {
        transfer->finished = true;
        transfer->error = transfer->abort_reason.value_or(Error{ErrorKind::Transfer, "cancelled"});
        transfer->changed_locked();
        return;
      }
    }
    auto prepared = prepare(*transfer);
    if (!prepared) {
      std::lock_guard lock(transfer->mutex);
      transfer->finished = true;
      transfer->error = Error{ErrorKind::Transfer, prepared.error()};
      transfer->easy.reset();
      transfer->header_list.reset();
      transfer->changed_locked();
      return;
    }
    CURL* easy = transfer->easy.get();
    if (curl().multi_add_handle(multi_, easy) != CURLM_OK) {
      std::lock_guard lock(transfer->mutex);
      transfer->finished = true;
      transfer->error = Error{ErrorKind::Transfer, "curl_multi_add_handle failed"};
      transfer->easy.reset();
      transfer->changed_locked();
      return;
    }
    active_.emplace(easy, std::move(transfer));
  }

  Status prepare(Transfer& t) {
    t.easy.reset(curl().easy_init());
    CURL* e = t.easy.get();
    if (e == nullptr)
      return fail("curl_easy_init failed");
    const Request& r = t.request;
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };

    set(curl().easy_setopt(e, CURLOPT_URL, r.url.c_str()));
    set(curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl().easy_setopt(e, CURLOPT_SSLVERSION, kTlsVersions));
    set(curl().easy_setopt(e, CURLOPT_PROXY_SSLVERSION, kTlsVersions));
    set(curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    set(curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    if (ca_file_) {
      set(curl().easy_setopt(e, CURLOPT_CAINFO, ca_file_->c_str()));
      set(curl().easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file_->c_str()));
    }
    if (ca_dir_) {
      set(curl().easy_setopt(e, CURLOPT_CAPATH, ca_dir_->c_str()));
      set(curl().easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir_->c_str()));
    }
    set(curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text));
    const long total_ms = static_cast<long>(options_.timeout.count());
    set(curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, total_ms));
    if (!r.streaming)
      set(curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms));

    if (r.method == "GET" && !r.body) {
      set(curl().easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (r.method == "HEAD") {
      set(curl().easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
      // curl sends a request again by itself when a reused connection closes before anything of
      // the answer came back. A submission must never go out twice unasked, so every request
      // that is not a plain read goes on a connection of its own, which curl never retries.
      set(curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
      if (r.method != "POST" || !r.body)
        set(curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
      if (r.body || r.method == "POST") {
        const std::string& body = r.body ? *r.body : empty_body_;
        set(curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(body.size())));
        set(curl().easy_setopt(e, CURLOPT_POSTFIELDS, body.data()));
      }
    }

    // Our headers exactly: nothing of curl's own form defaults, no "Expect: 100-continue".
    curl_slist* list = nullptr;
    auto append = [&list, &ok](const std::string& line) {
      curl_slist* grown = curl().slist_append(list, line.c_str());
      if (grown == nullptr) {
        ok = false;
        return;
      }
      list = grown;
    };
    bool has_content_type = false;
    for (const auto& h : r.headers) {
      has_content_type =
          has_content_type || util::equals_ignoring_ascii_case(h.name, "content-type");
      append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!has_content_type && (r.body || r.method == "POST"))
      append("Content-Type:");
    append("Expect:");
    t.header_list.reset(list);
    set(curl().easy_setopt(e, CURLOPT_HTTPHEADER, list));

    set(curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header));
    set(curl().easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write));
    set(curl().easy_setopt(e, CURLOPT_WRITEDATA, &t));
    set(curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_connected));
    set(curl().easy_setopt(e, CURLOPT_PREREQDATA, &t));
    if (!ok)
      return fail("the request could not be set up");
    return {};
  }

  static int on_connected(void* data, char*, char*, int, int) {
    static_cast<Transfer*>(data)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* data) {
    auto& t = *static_cast<Transfer*>(data);
    const std::size_t total = size * count;
    std::string_view line(bytes, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);

    std::lock_guard lock(t.mutex);
    if (t.headers_ready)
      return total;  // trailers
    if (util::starts_with_ignoring_ascii_case(line, "HTTP/")) {
      // A new status line: an interim (1xx) answer is forgotten when the final one comes.
      auto space = line.find(' ');
      int status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9')
            break;
          status = status * 10 + (line[i] - '0');
        }
      }
      t.status = status;
      t.headers.clear();
      t.in_headers = status >= 200;
      return total;
    }
    if (line.empty()) {
      if (t.in_headers) {
        t.in_headers = false;
        t.headers_ready = true;
        t.changed_locked();
      }
      return total;
    }
    if (!t.in_headers)
      return total;
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = t.headers.back().value;
      std::string_view more = line;
      while (!more.empty() && (more.front() == ' ' || more.front() == '\t'))
        more.remove_prefix(1);
      value += " ";
      value += more;
      return total;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return total;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    t.headers.push_back({std::string(name), std::string(value)});
    return total;
  }

  static std::size_t on_write(char* bytes, std::size_t size, std::size_t count, void* data) {
    auto& t = *static_cast<Transfer*>(data);
    const std::size_t total = size * count;
    std::lock_guard lock(t.mutex);
    if (!t.headers_ready)
      t.headers_ready = true;  // body bytes with no empty line seen: the headers are over
    if (t.body.size() >= kPauseAtBytes) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again later
    }
    t.body.append(bytes, total);
    t.changed_locked();
    return total;
  }

  static std::optional<Error> outcome_of(Transfer& t, CURLcode code) {
    if (code == CURLE_OK)
      return std::nullopt;
    std::string text = t.error_text[0] != '\0' ? t.error_text : curl().easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
      return Error{ErrorKind::Timeout, std::move(text)};
    if (!t.connected && is_connect_failure(code))
      return Error{ErrorKind::Connect, std::move(text)};
    return Error{ErrorKind::Transfer, std::move(text)};
  }

  // Removes the transfer from curl (closing its connection unless it was complete) and tells
  // its waiter how it ended.
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<Error> error) {
    if (transfer->easy) {
      curl().multi_remove_handle(multi_, transfer->easy.get());
      active_.erase(transfer->easy.get());
    }
    std::lock_guard lock(transfer->mutex);
    transfer->easy.reset();
    transfer->header_list.reset();
    transfer->finished = true;
    transfer->error = std::move(error);
    if (!transfer->error && !transfer->headers_ready)
      transfer->headers_ready = true;  // an answer without a body, ended by curl
    transfer->idle_deadline.reset();
    transfer->changed_locked();
  }

  ClientOptions options_;
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_dir_;
  const std::string empty_body_;
  std::once_flag started_;
  std::string start_error_;
  CURLM* multi_ = nullptr;  // set under mutex_ once, before the curl thread starts
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Transfer>> incoming_;

  // Curl thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// What every copy of a Client and every Response shares; the last one stops the curl thread.
struct ClientCore {
  std::shared_ptr<Engine> engine;
  ~ClientCore() {
    if (engine)
      engine->stop();
  }
};

// Owns a transfer for the task that awaits it: dropping the owner ends the transfer.
struct TransferOwner {
  TransferOwner(std::shared_ptr<ClientCore> c, std::shared_ptr<Transfer> t)
      : core(std::move(c)), transfer(std::move(t)) {}
  TransferOwner(const TransferOwner&) = delete;
  TransferOwner& operator=(const TransferOwner&) = delete;

  std::shared_ptr<ClientCore> core;
  std::shared_ptr<Transfer> transfer;

  ~TransferOwner() {
    if (!transfer)
      return;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->waiter.reset();  // nobody waits any more
    }
    core->engine->abort(transfer);
  }
};

namespace {

// Returns once the transfer's generation differs from `seen`. The wait is a timer on the task's
// own executor that the curl thread cancels (by posting there) to wake it; the timer also ends
// the wait now and then, so that a wake-up can never be missed. Cancelling the task ends the
// transfer and throws operation_aborted, as every cancelled asio operation does.
runtime::Task<void> changed(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer,
                            std::uint64_t seen) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, kLongestWait);
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->generation != seen || transfer->finished)
      co_return;
    transfer->waiter = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock())
          alive->cancel();
      });
    };
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(transfer->mutex);
    transfer->waiter.reset();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    core->engine->abort(transfer);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

}  // namespace detail

Status check_header(std::string_view name, std::string_view value) {
  if (!is_token(name))
    return fail("invalid header name");
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return fail("invalid header value");
  }
  return {};
}

Result<Client> Client::create(ClientOptions options) {
  auto engine = std::make_shared<detail::Engine>(options, environment("SSL_CERT_FILE"),
                                                 environment("SSL_CERT_DIR"));
  auto core = std::make_shared<detail::ClientCore>();
  core->engine = std::move(engine);
  return Client(std::move(core));
}

const ClientOptions& Client::options() const {
  return core_->engine->options();
}

runtime::Task<Outcome<Response>> Client::execute(Request request) const {
  if (!util::starts_with_ignoring_ascii_case(request.url, "https://"))
    co_return Error{ErrorKind::Transfer, "only https URLs are allowed"};
  if (!is_token(request.method))
    co_return Error{ErrorKind::Transfer, "invalid method"};
  for (const auto& h : request.headers) {
    auto checked = check_header(h.name, h.value);
    if (!checked)
      co_return Error{ErrorKind::Transfer, checked.error()};
  }

  auto transfer = std::make_shared<detail::Transfer>();
  transfer->deadline = Clock::now() + core_->engine->options().timeout;
  transfer->request = std::move(request);
  auto owner = std::make_unique<detail::TransferOwner>(core_, transfer);
  core_->engine->submit(transfer);

  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->headers_ready || transfer->finished) {
        if (!transfer->headers_ready && transfer->error)
          co_return *transfer->error;
        break;
      }
      seen = transfer->generation;
    }
    auto waiting = detail::changed(core_, transfer, seen);
    co_await std::move(waiting);
  }
  std::lock_guard lock(transfer->mutex);
  co_return Response(transfer->status, transfer->headers, transfer->request.url, std::move(owner));
}

Response::Response(int status, std::vector<Header> headers, std::string url,
                   std::unique_ptr<detail::TransferOwner> owner)
    : status_(status),
      headers_(std::move(headers)),
      url_(std::move(url)),
      owner_(std::move(owner)) {}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    close();
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}
Response::~Response() {
  close();
}

void Response::close() {
  owner_.reset();
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (util::equals_ignoring_ascii_case(h.name, name))
      return h.value;
  }
  return std::nullopt;
}

runtime::Task<Outcome<std::optional<std::string>>> Response::read_chunk() {
  if (!owner_)
    co_return Error{ErrorKind::Transfer, "the response was closed"};
  auto core = owner_->core;
  auto transfer = owner_->transfer;
  bool first = true;
  for (;;) {
    std::uint64_t seen = 0;
    bool unpause = false;
    {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->body.empty()) {
        std::string piece;
        piece.swap(transfer->body);
        transfer->idle_deadline.reset();
        unpause = transfer->paused;
        if (unpause)
          transfer->unpause_wanted = true;
        if (unpause)
          core->engine->wake();
        co_return std::optional<std::string>(std::move(piece));
      }
      if (transfer->finished) {
        if (transfer->error)
          co_return *transfer->error;
        co_return std::optional<std::string>();
      }
      if (first && transfer->request.streaming) {
        transfer->idle_deadline = Clock::now() + transfer->request.idle_limit;
        core->engine->wake();
      }
      if (transfer->paused && !transfer->unpause_wanted) {
        transfer->unpause_wanted = true;
        core->engine->wake();
      }
      seen = transfer->generation;
    }
    first = false;
    auto waiting = detail::changed(core, transfer, seen);
    co_await std::move(waiting);
  }
}

}  // namespace plomix::platform::http
