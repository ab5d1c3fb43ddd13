#include "integrations/net/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

namespace integrations::net {
namespace {

constexpr std::size_t MAX_POOLED_HANDLES = 8;

// curl_global_init is not thread-safe; a function-local static runs it once,
// whichever thread gets here first.
CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// A transfer's handle and the multi handle it runs on (which keeps its open
// connections between transfers).
struct Handles {
  Easy easy;
  Multi multi;
};

// Runs the transfer on its multi handle rather than with curl_easy_perform,
// so that a stop request wakes the wait at once (curl_multi_wakeup from the
// stop callback) instead of at libcurl's next progress call, up to a second
// later on a stalled exchange.
// `poll_ms` bounds each wait, so that a stall is noticed within it.
CURLcode run_transfer(CURL* curl, CURLM* multi, const std::stop_token& cancel, int poll_ms) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  const std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  int running = 1;
  // Each round moves the transfer on or waits for its sockets; libcurl's
  // own time-outs end it.
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (cancel.stop_requested() ||
        curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr) != CURLM_OK ||
        cancel.stop_requested()) {
      result = cancel.stop_requested() ? CURLE_ABORTED_BY_CALLBACK : CURLE_RECV_ERROR;
      break;
    }
  }
  if (running == 0) {
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

using Clock = std::chrono::steady_clock;

// What the callbacks of one transfer write into.
struct Transfer {
  std::size_t max_body_bytes = 0;
  std::stop_token cancel{};
  std::string body{};
  bool body_too_large = false;
  Headers headers{};
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  bool decided = false;   // the sink has been asked about this response
  bool streaming = false;  // ... and took its body
  bool sink_refused = false;
  std::chrono::milliseconds stall{0};
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
};

// Asks the sink (once) whether it takes this response's body.
void decide(Transfer& transfer) {
  if (transfer.decided || transfer.sink == nullptr) return;
  transfer.decided = true;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.streaming = transfer.sink->accept(static_cast<int>(status), transfer.headers);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_byte = Clock::now();
  decide(transfer);
  if (transfer.streaming) {
    if (length > 0 && !transfer.sink->write(std::string_view(data, length))) {
      transfer.sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  if (length > transfer.max_body_bytes - transfer.body.size()) {
    transfer.body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, length);
  return length;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_byte = Clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx, or a proxy's CONNECT answer): only the
    // final response's fields are kept.
    transfer.headers = {};
  } else if ((line.starts_with(" ") || line.starts_with("\t")) && !transfer.headers.empty()) {
    // An obsolete folded continuation of the previous field.
    auto fields = transfer.headers.fields();
    fields.back().second.append(" ").append(trim(line));
    transfer.headers = {};
    for (auto& [name, value] : fields) transfer.headers.add(std::move(name), std::move(value));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    transfer.headers.add(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel.stop_requested()) return 1;
  // libcurl's own low-speed check averages over several seconds; this one
  // ends the exchange when no byte has come for the stall time-out.
  if (transfer.stall.count() > 0 && Clock::now() - transfer.last_byte >= transfer.stall) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

FailureKind failure_kind(CURLcode code, const Transfer& transfer) {
  if (transfer.body_too_large || transfer.sink_refused) return FailureKind::BodyTooLarge;
  if (transfer.stalled) return FailureKind::TimedOut;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::TlsRefused;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::BodyTooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return FailureKind::Cancelled;
    default:
      return FailureKind::ProtocolError;
  }
}

class CurlTransport final : public Transport {
 public:
  CurlTransport(TransportOptions options, CURLSH* share)
      : options_(std::move(options)), share_(share) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  ~CurlTransport() override {
    pool_.clear();  // handles first: they use the share
    curl_share_cleanup(share_);
  }

  [[nodiscard]] std::expected<Response, TransportFailure> send(const Request& request) override {
    Handles handles = acquire();
    if (!handles.easy || !handles.multi) {
      return std::unexpected(TransportFailure{FailureKind::ProtocolError, "curl_easy_init failed"});
    }
    auto result = perform(handles.easy.get(), handles.multi.get(), request);
    release(std::move(handles));
    return result;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  Handles acquire() {
    {
      std::lock_guard guard(pool_mutex_);
      if (!pool_.empty()) {
        Handles handles = std::move(pool_.back());
        pool_.pop_back();
        return handles;
      }
    }
    return {Easy(curl_easy_init()), Multi(curl_multi_init())};
  }

  void release(Handles handles) {
    // Forget this transfer's options (they point into the request) but keep
    // the open connections (in the multi handle's cache).
    curl_easy_reset(handles.easy.get());
    std::lock_guard guard(pool_mutex_);
    if (pool_.size() < MAX_POOLED_HANDLES) pool_.push_back(std::move(handles));
  }

  std::expected<Response, TransportFailure> perform(CURL* curl, CURLM* multi,
                                                    const Request& request) {
    Transfer transfer{.max_body_bytes = options_.max_body_bytes,
                      .cancel = request.cancel,
                      .curl = curl,
                      .sink = request.body_sink.get(),
                      .stall = request.stall_timeout};
    if (request.cancel.stop_requested()) {
      return std::unexpected(TransportFailure{FailureKind::Cancelled, "cancelled before sending"});
    }

    Slist headers;
    const auto append = [&headers](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      (void)headers.release();  // `next` is the same list, or a new one when it was empty
      headers.reset(next);
      return true;
    };
    for (const auto& [name, value] : request.headers.fields()) {
      if (name.empty() || has_line_break(name) || has_line_break(value) ||
          name.find(':') != std::string::npos) {
        return std::unexpected(TransportFailure{
            FailureKind::ProtocolError, "a header name or value holds a line break or is malformed"});
      }
      // "Name;" is curl's way of sending a header with an empty value.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) {
        return std::unexpected(TransportFailure{FailureKind::ProtocolError, "out of memory"});
      }
    }
    // curl adds these on its own unless told otherwise.
    if (!request.headers.contains("Expect")) append("Expect:");
    if (!request.headers.contains("Content-Type")) append("Content-Type:");

    std::array<char, CURL_ERROR_SIZE> error{};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    // On a kept connection that the server has closed, curl sends the request
    // again by itself; a request that is not idempotent must not be.
    if (idempotency_of(request) == Idempotency::NotIdempotent) {
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.extra_ca_file) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    }
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.total_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    // With a sink, whether the cap applies is known only once the status is
    // in: on_body enforces it on a buffered body.
    if (!request.body_sink) {
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.cancel.stop_possible() || request.stall_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }

    const auto method = method_name(request.method);
    switch (request.method) {
      case Method::Get:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        break;
      case Method::Delete:
        if (request.body.empty()) {
          curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.data());
          break;
        }
        [[fallthrough]];
      case Method::Post:
      case Method::Put:
      case Method::Patch:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != Method::Post) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.data());
        break;
    }

    const int poll_ms =
        request.stall_timeout.count() > 0
            ? static_cast<int>(std::clamp<long long>(request.stall_timeout.count() / 4, 10, 1000))
            : 1000;
    transfer.last_byte = Clock::now();
    const CURLcode code = run_transfer(curl, multi, request.cancel, poll_ms);
    if (code != CURLE_OK) {
      const FailureKind kind = failure_kind(code, transfer);
      std::string message(failure_kind_name(kind));
      message += ": ";
      if (transfer.sink_refused) {
        message += "the body's sink refused it";
      } else if (transfer.stalled) {
        message += "no byte arrived for " + std::to_string(request.stall_timeout.count()) + " ms";
      } else if (kind == FailureKind::BodyTooLarge) {
        message += "the response body exceeds " + std::to_string(options_.max_body_bytes) + " bytes";
      } else {
        message += error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
      }
      return std::unexpected(TransportFailure{kind, std::move(message)});
    }
    decide(transfer);  // a response without a body is offered too
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Response{.status = static_cast<int>(status),
                    .headers = std::move(transfer.headers),
                    .body = std::move(transfer.body)};
  }

  TransportOptions options_;
  std::string ca_file_ = options_.extra_ca_file ? options_.extra_ca_file->string() : std::string();
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_{};
  std::mutex pool_mutex_;
  std::vector<Handles> pool_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_curl_transport(
    const TransportOptions& options) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(std::string("curl_global_init failed: ") + curl_easy_strerror(code));
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) return std::unexpected(std::string("curl_share_init failed"));
  return std::make_unique<CurlTransport>(options, share);
}

}  // namespace integrations::net
