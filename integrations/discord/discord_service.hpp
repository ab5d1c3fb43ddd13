// Sends requests to Discord's HTTP API (v10) for users and guild member
// searches, under Discord's rate limits, and downloads avatars into the
// local cache.
//
//   net::Clock& clock = net::system_clock();
//   discord_service::DiscordClient client(*transport, clock, {.bot_token = token});
//   auto user = client.get_user("80351110224678912");
//   auto found = client.search_guild_member("613425648685547541", "alice", 1000, "Alice");
//   auto file = client.download_avatar(*user);   // the cached PNG's path
//   for (const auto& wait : client.waits()) log(wait);   // every wait taken, and why
//
// Requests:
//   - Every API request goes to `api_base` (https://discord.com/api/v10 by
//     default) and carries `Authorization: Bot <token>` and
//     `User-Agent: DiscordBot (<agent_url>, <agent_version>)`. The token goes
//     to no other address: avatar downloads (the CDN) carry no Authorization.
//     The token never appears in an error, a wait record or a rendering.
//   - Ids are percent-encoded as one path segment each (every byte except
//     A-Z a-z 0-9 - . _ ~); an empty id, "." or ".." is refused before
//     anything is sent. A search's `limit` must be 1 to 1000.
//
// Rate limits (all waits go through the injected clock and are recorded):
//   - Per-route buckets: X-RateLimit-Bucket names the bucket a route belongs
//     to; X-RateLimit-Remaining and X-RateLimit-Reset-After (seconds, with a
//     fraction) say how many requests are left and when it refills. When a
//     route's bucket is empty, the next request on it waits until the reset.
//     Buckets of the guild routes are kept per guild (Discord's major
//     parameter).
//   - The global limit: at most `global_per_second` requests (50) in any
//     second of the client's clock.
//   - A 429: the body's `retry_after` (seconds, fractional; Retry-After when
//     the body has none) is waited before the request is sent again. When the
//     body's `global` is true (or X-RateLimit-Global is set) every request of
//     the client waits, not just that route's. A 429 is retried up to
//     `max_throttled_attempts` times in all and only when the wait is at most
//     `max_wait`; otherwise the result is Throttled with the wait as
//     server_wait.
//   - A 5xx answer or a failed exchange is sent again under `retry`
//     (net::decide_retry: the answer's Retry-After, else backoff with
//     jitter); when the policy gives up, the result is Unavailable or
//     Transport. Those waits are recorded as "retry".
//   - All of it is one net::send_with_retries loop per request, with the
//     client's buckets as its limiter; a stop requested through
//     Options::stop ends any wait or exchange with Cancelled.
//   - After a 401 the client sends nothing more: the answer is Unauthorized,
//     and every later call gives Unauthorized with reason "stopped" without
//     a request.
//   - Invalid requests (answers 401, 403 and 429, except a 429 whose
//     X-RateLimit-Scope is "shared") are counted over the last ten minutes;
//     once `invalid_request_limit` (1000, a tenth of the count at which
//     Discord bans the address) is reached, calls give Throttled with reason
//     "invalid_request_limit" without a request until old ones leave the
//     window.
//
// Avatars: the CDN address of the user's avatar (avatar_fetcher) is fetched
// into <cache_dir>/<user_id>.png. A file already there is returned without a
// request. The body must be at most `max_avatar_bytes` and start with the
// signature of a PNG, JPEG, GIF or WebP image; it is written to a temporary
// file in the cache directory and renamed into place, so the cache path never
// holds a partial or refused download.
//
// A client is safe to use from several threads at once; the transport and the
// clock must outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/discord/user_client.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/net/error.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/outcome.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/net/wait_log.hpp"

namespace integrations::discord::discord_service {

using user_client::DiscordUser;

inline constexpr std::string_view DEFAULT_API_BASE = "https://discord.com/api/v10";
inline constexpr std::string_view DEFAULT_CDN_BASE = "https://cdn.discordapp.com";
// Discord bans an address after this many invalid requests in ten minutes.
inline constexpr int DISCORD_INVALID_REQUEST_BAN = 10'000;
inline constexpr int MAX_SEARCH_LIMIT = 1000;

// Every call's error is a net::Error. Its reasons, where the code is too
// coarse:
namespace reasons {
// Unauthorized: an earlier 401 stopped the client; nothing was sent.
inline constexpr std::string_view STOPPED = "stopped";
// Throttled: too many invalid requests lately; nothing was sent.
inline constexpr std::string_view INVALID_REQUEST_LIMIT = "invalid_request_limit";
// BadAnswer: an avatar answer that is not an image, or larger than the cap.
inline constexpr std::string_view NOT_AN_IMAGE = "not_an_image";
inline constexpr std::string_view TOO_LARGE = "too_large";
// LocalFailure: the cache directory or file could not be written.
inline constexpr std::string_view CACHE_FAILED = "cache_failed";
}  // namespace reasons

using DiscordError = net::Error;
using net::ErrorCode;
// One wait the client took: "route_bucket" (the route's bucket was empty
// until its reset), "global_pace" (the client's own pacing of
// global_per_second), "route_retry_after" and "global_retry_after" (a 429
// emptied the route's bucket, or paused every request), and the loop's own
// "throttled" (a 429's wait, before the request that got it is sent again)
// and "retry" (backoff after a 5xx or a failed exchange). The detail names
// the route, e.g. "GET /users/{id}".
using net::Wait;

struct Options {
  // Not rendered, logged or sent anywhere but `api_base`.
  std::string bot_token{};
  std::string api_base{DEFAULT_API_BASE};
  std::string cdn_base{DEFAULT_CDN_BASE};
  // The User-Agent's parts, as Discord asks for: "DiscordBot (url, version)".
  std::string agent_url{"https://example.invalid/integrations"};
  std::string agent_version{"0.1.0"};
  int global_per_second = 50;
  int invalid_request_limit = 1000;
  std::chrono::milliseconds invalid_request_window{std::chrono::minutes(10)};
  int max_throttled_attempts = 3;
  // 5xx answers and failed exchanges (every API request is a GET) are sent
  // again under this policy: a Retry-After is honoured, otherwise backoff.
  net::RetryPolicy retry{};
  // Jitter for backoff; absent: the client's own engine.
  net::RandomSource random{};
  // Told of each wait before it is taken (progress displays), on the
  // waiting thread, without locks held.
  std::function<void(const Wait&)> on_wait{};
  // A stop requested here ends any wait and the exchange in flight; the
  // call then fails with ErrorCode::Cancelled.
  std::stop_token stop{};
  // The longest wait taken for one reason; a longer one gives an error.
  std::chrono::milliseconds max_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout = net::DEFAULT_CONNECT_TIMEOUT;
  std::chrono::milliseconds total_timeout = net::DEFAULT_TOTAL_TIMEOUT;
  // Avatars: the cache directory (absent: avatar_fetcher::avatar_cache_dir())
  // and the largest image accepted.
  std::optional<std::filesystem::path> cache_dir{};
  std::size_t max_avatar_bytes = std::size_t{8} * 1024 * 1024;
};

// `text` percent-encoded as one URL path segment; an error for "", "." and "..".
[[nodiscard]] std::expected<std::string, DiscordError> encode_path_segment(std::string_view text);

// `text` percent-encoded as a query value (the same bytes kept as in a path
// segment).
[[nodiscard]] std::string encode_query_value(std::string_view text);

// True when `bytes` start with the signature of a PNG, JPEG, GIF or WebP image.
[[nodiscard]] bool looks_like_image(std::string_view bytes) noexcept;

// Rate-limit headers' seconds are read by the sending layer's one reader.
using net::parse_seconds;

class DiscordClient {
 public:
  DiscordClient(net::Transport& transport, net::Clock& clock, Options options);
  DiscordClient(const DiscordClient&) = delete;
  DiscordClient& operator=(const DiscordClient&) = delete;

  // GET /users/{user_id}, read by user_client::parse_user_response.
  [[nodiscard]] std::expected<DiscordUser, DiscordError> get_user(std::string_view user_id);

  // GET /guilds/{guild_id}/members/search?query=...&limit=..., and the first
  // member named `username` (without regard to case) in the answer, by
  // user_client::parse_guild_member_search_response; absent when none is.
  [[nodiscard]] std::expected<std::optional<DiscordUser>, DiscordError> search_guild_member(
      std::string_view guild_id, std::string_view query, int limit, std::string_view username);

  // The cached avatar file of `user`, downloaded when it is not cached yet.
  // A user without an avatar, or an id the cache refuses, is InvalidArgument.
  [[nodiscard]] std::expected<std::filesystem::path, DiscordError> download_avatar(
      const DiscordUser& user);

  // Every wait taken so far, in order.
  [[nodiscard]] std::vector<Wait> waits() const;
  // The number of requests sent to the API (avatar downloads not included).
  [[nodiscard]] int api_requests_sent() const;
  // The invalid requests counted in the current window.
  [[nodiscard]] int invalid_requests() const;

 private:
  struct Bucket {
    std::optional<int> remaining{};
    std::chrono::system_clock::time_point reset_at{};
    // The bucket's size, from X-RateLimit-Limit; it refills to this.
    std::optional<int> limit{};
    // Emptied by a 429 rather than by counting down.
    bool throttled = false;
    // The first request of a bucket of unknown size is out.
    bool probing = false;
    // Requests sent on this bucket whose answers have not come back. A
    // bucket that resets while they are out refills only by what they do not
    // take: they may land in the new window.
    int in_flight = 0;
  };
  struct Route {
    std::string name;   // "GET /users/{id}"
    std::string major;  // the guild id for guild routes, else empty
    std::string url;
  };

  class RouteLimiter;
  std::expected<net::Response, DiscordError> send_api(const Route& route);
  // Whether a request on `route` may go now, after a wait, or not at all
  // (the client is stopped, refuses, or the wait is too long).
  net::Admission acquire(const Route& route, const std::stop_token& stop);
  // The 429's wait, and whether it held for every route.
  void record_answer(const Route& route, const net::Response& response);
  // Lets the requests waiting for a bucket's first answer go on.
  void end_probe(const Route& route);
  std::string bucket_key(const Route& route) const;
  void prune_invalid(std::chrono::system_clock::time_point now);

  net::Transport& transport_;
  net::Clock& clock_;
  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable_any probe_done_;
  bool stopped_ = false;
  std::map<std::string, std::string> route_buckets_;           // route name -> bucket id
  std::map<std::string, Bucket> buckets_;                      // bucket id + major -> state
  std::deque<std::chrono::system_clock::time_point> sent_;     // the last second's sends
  std::deque<std::chrono::system_clock::time_point> invalid_;  // the window's invalid answers
  std::chrono::system_clock::time_point global_pause_until_{};
  net::WaitLog waits_;
  int api_requests_ = 0;
  unsigned long temporary_files_ = 0;
};

}  // namespace integrations::discord::discord_service
