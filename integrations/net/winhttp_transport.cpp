/*
 * Implements Transport over WinHTTP: make_winhttp_transport opens one session, and each send opens
 * a connection and a request handle on it, sends headers and body, reads the status and raw
 * headers, then streams or buffers the body. A watchdog thread at the total deadline and the
 * request's stop token can each close the request handle from another thread, which makes a
 * blocked WinHTTP call return; flags set before the close decide whether that failure reads as
 * TimedOut or Cancelled. Before each read, the receive time-out is reset to the smaller of the
 * stall time-out and the time left.
 */
#include "integrations/net/winhttp_transport.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace integrations::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Two passes: the first call asks for the UTF-16 length, the second fills the string; a failed
// size of 0 yields an empty string.
std::wstring widened(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

// Same two-pass conversion as widened, from UTF-16 back to UTF-8.
std::string narrowed(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  }
  return narrow;
}

// Strips spaces and tabs from both ends, and also a trailing carriage return, which a header line
// may keep.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Codes not listed here all become ProtocolError.
FailureKind failure_kind(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return FailureKind::ConnectFailed;
    case ERROR_WINHTTP_TIMEOUT:
      return FailureKind::TimedOut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return FailureKind::TlsRefused;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return FailureKind::Cancelled;
    default:
      return FailureKind::ProtocolError;
  }
}

// Builds "<kind's name>: <what> (WinHTTP error N)", with the code in decimal.
TransportFailure failure(FailureKind kind, std::string_view what, DWORD error) {
  std::string message(failure_kind_name(kind));
  message += ": ";
  message += what;
  message += " (WinHTTP error " + std::to_string(error) + ")";
  return {kind, std::move(message)};
}

// A request handle that a stop request may close from another thread; a
// blocked WinHTTP call on it then returns at once.
class RequestHandle {
 public:
  // Owns the request handle; the stop callback, the watchdog and the destructor may each try to
  // close it.
  explicit RequestHandle(HINTERNET handle) : handle_(handle) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() { close(); }

  [[nodiscard]] HINTERNET get() const noexcept { return handle_; }
  // The mutex and closed_ make the first close the only WinHttpCloseHandle, whichever thread gets
  // there first.
  void close() noexcept {
    std::lock_guard guard(mutex_);
    if (!closed_ && handle_ != nullptr) WinHttpCloseHandle(handle_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  HINTERNET handle_;
  bool closed_ = false;
};

// Closes its handle once, on destruction; a null handle is left alone.
struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  explicit InternetHandle(HINTERNET value) : handle(value) {}
  ~InternetHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// Rounds up, so 1.2 ms left gives 2, and clamps to at least 1 and at most INT_MAX; a deadline
// already passed gives 1, not 0.
DWORD millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
}

// Calls `expire` on a thread of its own at `deadline`, unless destroyed
// first (a time_point::max() deadline starts no thread). The exchange's end
// is told under the mutex, so the thread can never miss it and wait on.
class Watchdog {
 public:
  // The thread is started last in the constructor, after the mutex, condition variable and flag it
  // uses.
  template <typename Expire>
  Watchdog(Clock::time_point deadline, Expire expire) {
    if (deadline == Clock::time_point::max()) return;
    thread_ = std::thread([this, deadline, expire = std::move(expire)]() mutable {
      std::unique_lock lock(mutex_);
      // The predicate returns false only when the deadline passed with done_ still unset; expire
      // then runs with the mutex held, so the destructor cannot finish before it returns.
      if (!wake_.wait_until(lock, deadline, [this] { return done_; })) expire();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // done_ is set under the lock and the thread is joined, so expire never runs after the
  // destructor returns.
  ~Watchdog() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

class WinHttpTransport final : public Transport {
 public:
  // The transport owns `session`, which is closed when it is destroyed.
  WinHttpTransport(TransportOptions options, HINTERNET session)
      : options_(std::move(options)), session_(session) {}
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;
  ~WinHttpTransport() override { WinHttpCloseHandle(session_); }

  [[nodiscard]] std::expected<Response, TransportFailure> send(const Request& request) override {
    // A stop already requested fails the send before any connection is opened.
    if (request.cancel.stop_requested()) {
      return std::unexpected(TransportFailure{FailureKind::Cancelled, "cancelled before sending"});
    }
    const auto started = Clock::now();
    // A zero or negative total time-out means no deadline; the watchdog then starts no thread.
    const auto deadline = request.total_timeout.count() > 0 ? started + request.total_timeout
                                                            : Clock::time_point::max();

    std::wstring url = widened(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // Lengths set with null pointers ask WinHttpCrackUrl to return pointers into `url` instead of
    // copies, so `url` must outlive `parts`.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      return std::unexpected(
          TransportFailure{FailureKind::ProtocolError, "protocol_error: not an http or https URL"});
    }
    // The path keeps the query (the extra info); an empty path is sent as "/".
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
    if (connection.handle == nullptr) {
      const DWORD error = GetLastError();
      return std::unexpected(failure(failure_kind(error), "could not open a connection", error));
    }
    const std::wstring method = widened(method_name(request.method));
    RequestHandle handle(
        WinHttpOpenRequest(connection.handle, method.c_str(), path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (handle.get() == nullptr) {
      const DWORD error = GetLastError();
      return std::unexpected(failure(failure_kind(error), "could not open the request", error));
    }
    // If the stop was requested already, std::stop_callback runs this at once, closing the handle
    // before anything is sent.
    std::atomic<bool> cancelled{false};
    std::stop_callback on_stop(request.cancel, [&] {
      cancelled = true;
      handle.close();
    });
    // WinHTTP's time-outs limit each step (connect, send, each receive), not
    // the whole exchange: a server that trickles bytes would never trip them.
    // A watchdog closes the request at the total deadline instead, and the
    // blocked call returns at once.
    std::atomic<bool> timed_out{false};
    // Declared after the handle, so it is destroyed, and its thread joined, before the handle is
    // closed for good.
    Watchdog watchdog(deadline, [&] {
      timed_out = true;
      handle.close();
    });
    // The flags win over the error code: a handle closed by the stop or the watchdog fails with an
    // unrelated code, which alone would be misclassed.
    const auto failed = [&](std::string_view what) {
      const DWORD error = GetLastError();
      const FailureKind kind = cancelled   ? FailureKind::Cancelled
                               : timed_out ? FailureKind::TimedOut
                                           : failure_kind(error);
      if (kind == FailureKind::TimedOut && timed_out) {
        return std::unexpected(TransportFailure{kind, "timed_out: the total time-out ran out"});
      }
      return std::unexpected(failure(kind, what, error));
    };

    // Redirects off twice over: by policy and as a disabled feature (not
    // every WinHTTP implementation honours both).
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    // A non-idempotent request also asks WinHTTP not to keep the connection alive afterwards.
    if (idempotency_of(request) == Idempotency::NotIdempotent)
      disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    // A zero or negative connect time-out passes 0; larger values are capped at INT_MAX.
    const int connect_ms =
        request.connect_timeout.count() > 0
            ? static_cast<int>(std::min<long long>(request.connect_timeout.count(), 0x7fffffff))
            : 0;
    // Each receive waits at most the stall time-out (WinHTTP's receive
    // time-out is per call: exactly a stall), and never past the deadline.
    const milliseconds stall = request.stall_timeout;
    const auto receive_ms = [&]() -> DWORD {
      DWORD left = millis_left(deadline);
      if (stall.count() > 0) {
        left = std::min<DWORD>(left, static_cast<DWORD>(std::clamp<long long>(stall.count(), 1, 0x7fffffff)));
      }
      return left;
    };
    // Resolving and connecting get the connect time-out; sending and the first receive get the
    // smaller of the stall time-out and the time left.
    const int left_ms = static_cast<int>(receive_ms());
    WinHttpSetTimeouts(handle.get(), connect_ms, connect_ms, left_ms, left_ms);
    // A WinHTTP time-out before the deadline, with a stall limit set and no close by either
    // thread, is a stall; anything else goes to failed.
    const auto stalled = [&](std::string_view what) {
      const DWORD error = GetLastError();
      if (!cancelled && !timed_out && error == ERROR_WINHTTP_TIMEOUT && stall.count() > 0 &&
          Clock::now() < deadline) {
        return std::unexpected(TransportFailure{
            FailureKind::TimedOut,
            "timed_out: no byte arrived for " + std::to_string(stall.count()) + " ms"});
      }
      // Puts the code back so failed reads the same error.
      SetLastError(error);
      return failed(what);
    };

    // Each header is added on its own with "add" alone, so that a repeated
    // header goes out as often as the request holds it (the additional
    // headers of WinHttpSendRequest replace an earlier one of the same name).
    for (const auto& [name, value] : request.headers.fields()) {
      // Any name holding a colon, CR or LF, or any value holding CR or LF, fails the send before a
      // byte goes out.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(TransportFailure{
            FailureKind::ProtocolError,
            "protocol_error: a header name or value holds a line break or is malformed"});
      }
      const std::wstring line = widened(name) + L": " + widened(value);
      if (!WinHttpAddRequestHeaders(handle.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
        return failed("a request header was refused");
      }
    }
    // The total length equals the data given, so the whole body goes out in this one call.
    const DWORD body_size = static_cast<DWORD>(request.body.size());
    if (!WinHttpSendRequest(
            handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
            request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
            body_size, body_size, 0)) {
      return failed("sending the request failed");
    }
    // Waiting for the headers is bounded by the receive time-out set above, so it can end as a
    // stall.
    if (!WinHttpReceiveResponse(handle.get(), nullptr)) return stalled("no response arrived");

    Response response;
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    // The status is asked for as a number, not as text.
    if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failed("the response has no status");
    }
    response.status = static_cast<int>(status);
    DWORD raw_size = 0;
    // A first call with no buffer only reports the size needed, in bytes.
    WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX);
    if (raw_size > 0) {
      // raw_size is in bytes, so it is halved into UTF-16 characters, plus one for the terminator.
      std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_size,
                              WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(raw_size / sizeof(wchar_t));
        const std::string text = narrowed(raw);
        std::string_view rest(text);
        // The first line is the status line and is skipped; lines without a colon, or starting
        // with one, are ignored.
        bool status_line = true;
        while (!rest.empty()) {
          const auto end = rest.find("\r\n");
          const std::string_view line = rest.substr(0, end);
          rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
          if (status_line) {
            status_line = false;
            continue;
          }
          if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            response.headers.add(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
          }
        }
      }
    }

    // Content-Length counts only when it is all digits: "12a" or an empty value gives no declared
    // length.
    std::optional<std::size_t> declared;
    if (const auto length = response.headers.get("Content-Length")) {
      std::size_t value = 0;
      bool digits = !length->empty();
      for (const char c : *length) {
        // Stopping once the value passes 2^50 keeps value * 10 from overflowing.
        if (c < '0' || c > '9' || value > (std::size_t{1} << 50)) {
          digits = false;
          break;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits) declared = value;
    }
    // A sink that takes the body bounds it itself; the cap is for a body
    // held in memory.
    BodySink* const sink = request.body_sink.get();
    // accept() is called once, here, after the headers and before any body byte, HEAD requests
    // included.
    const bool streaming = sink != nullptr && sink->accept(response.status, response.headers);
    // A declared length over the cap fails before any of the body is read.
    if (!streaming && declared && *declared > options_.max_body_bytes) {
      return std::unexpected(body_too_large());
    }
    // HEAD returns here, so its declared length is never compared with a body.
    if (request.method == Method::Head) return response;
    std::size_t received = 0;

    std::vector<char> buffer(64 * 1024);
    while (true) {
      // Checked before every read, so a trickling body still ends at the deadline.
      if (Clock::now() >= deadline) {
        return std::unexpected(
            TransportFailure{FailureKind::TimedOut, "timed_out: the total time-out ran out"});
      }
      // With the deadline 800 ms away and a 500 ms stall limit, a read waits at most 500 ms; with
      // 300 ms left, at most 300 ms.
      DWORD left = receive_ms();
      WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof(left));
      DWORD read = 0;
      if (!WinHttpReadData(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        return stalled("reading the body failed");
      }
      // A read of zero bytes marks the end of the body.
      if (read == 0) break;
      received += read;
      if (streaming) {
        if (!sink->write(std::string_view(buffer.data(), read))) {
          return std::unexpected(
              TransportFailure{FailureKind::BodyTooLarge, "body_too_large: the body's sink refused it"});
        }
        continue;
      }
      // Written as a subtraction so it cannot overflow: with a 1,000,000 cap, 950,000 held and
      // 65,536 read, 65,536 > 50,000 fails.
      if (read > options_.max_body_bytes - response.body.size())
        return std::unexpected(body_too_large());
      response.body.append(buffer.data(), read);
    }
    // A handle closed by the stop or the watchdog can end the loop as if the body ended, so the
    // flags are checked before success.
    if (cancelled) return std::unexpected(TransportFailure{FailureKind::Cancelled, "cancelled"});
    if (timed_out)
      return std::unexpected(
          TransportFailure{FailureKind::TimedOut, "timed_out: the total time-out ran out"});
    // A connection that closed early looks like the end of the body; the
    // declared length tells them apart.
    if (declared && received != *declared) {
      return std::unexpected(
          TransportFailure{FailureKind::ProtocolError,
                           "protocol_error: the body is shorter than its Content-Length"});
    }
    return response;
  }

 private:
  // The message names the cap in bytes.
  [[nodiscard]] TransportFailure body_too_large() const {
    return {FailureKind::BodyTooLarge, "body_too_large: the response body exceeds " +
                                           std::to_string(options_.max_body_bytes) + " bytes"};
  }

  TransportOptions options_;
  HINTERNET session_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_winhttp_transport(
    const TransportOptions& options) {
  // An extra CA file fails setup here rather than being silently ignored.
  if (options.extra_ca_file) {
    return std::unexpected(
        std::string("the WinHTTP transport trusts the system's certificate store only; add the "
                    "authority there"));
  }
  // One session, with the default proxy settings, serves every send of this transport.
  HINTERNET session = WinHttpOpen(L"integrations", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    return std::unexpected("WinHttpOpen failed with error " + std::to_string(GetLastError()));
  }
  // The session's ownership passes to the transport, which closes it.
  return std::make_unique<WinHttpTransport>(options, session);
}

}  // namespace integrations::net
