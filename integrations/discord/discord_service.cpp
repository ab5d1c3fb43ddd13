/*
 * Sends Discord API requests under its rate limits and fetches avatars into a file cache. Each API
 * call builds a Route and hands it to send_api, which runs one net::send_with_retries loop with a
 * RouteLimiter as its limiter. The limiter's admit goes to acquire, which decides under mutex_
 * whether the request goes now, waits, or is refused. Its record goes to record_answer and then
 * end_probe, which update the shared bucket, pause, pacing and invalid-request state. The public
 * calls then turn a non-200 answer into an error through status_error and parse the body, while
 * download_avatar sends one unlimited attempt to the CDN and writes the image through a temporary
 * file that is renamed into the cache.
 */
#include "integrations/discord/discord_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "integrations/core/json_access.hpp"
#include "integrations/core/text.hpp"
#include "integrations/discord/avatar_fetcher.hpp"
#include "integrations/net/outcome.hpp"

namespace integrations::discord::discord_service {
namespace {

namespace json = core::json_access;
using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Builds a DiscordError and sets its reason. A status of 0 and an empty reason are the defaults,
// used where no answer was received or no finer reason applies.
DiscordError error(ErrorCode code, std::string message, int status = 0,
                   std::string_view reason = {}) {
  DiscordError made = DiscordError::make(code, std::move(message), status);
  made.reason = reason;
  return made;
}

// Rounds a time difference up to whole milliseconds, so that a wait never
// ends before the moment it waits for.
milliseconds until(TimePoint then, TimePoint now) {
  // Returns zero for a moment already past, so no negative wait is produced. For example, 1.2 ms
  // ahead rounds up to 2 ms.
  if (then <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(then - now);
}

// What a 429 asks for: its wait and whether it holds for every route.
struct Throttle {
  milliseconds wait{0};
  bool global = false;
  bool shared = false;
};

// Prefers the JSON body's retry_after and falls back to the Retry-After header only when the body
// has no usable number. A missing, non-numeric, negative or non-finite value counts as unusable.
// The global flag can come from the body, from X-RateLimit-Global equal to "true" in any case, or
// from scope "global"; the headers only ever raise it, never clear it.
Throttle read_throttle(const net::Response& response) {
  Throttle throttle;
  std::optional<milliseconds> wait;
  if (auto document = json::parse(response.body)) {
    if (const json::Json* value = json::member(*document, "retry_after");
        value != nullptr && value->is_number()) {
      const double seconds = value->get<double>();
      if (std::isfinite(seconds) && seconds >= 0) {
        // The one-day cap keeps the product in range for the conversion to long long. Rounding up
        // turns 0.3451 s into 346 ms.
        const double capped = std::min(seconds, 86'400.0);
        wait = milliseconds(static_cast<long long>(std::ceil(capped * 1000.0)));
      }
    }
    throttle.global = json::boolean(json::member(*document, "global")).value_or(false);
  }
  if (!wait) {
    if (auto header = response.headers.get("Retry-After")) wait = parse_seconds(*header);
  }
  if (auto header = response.headers.get("X-RateLimit-Global")) {
    throttle.global = throttle.global || core::text::ascii_lower(*header) == "true";
  }
  if (auto scope = response.headers.get("X-RateLimit-Scope")) {
    // A "shared" scope marks a 429 that record_answer leaves out of the invalid-request count.
    throttle.shared = core::text::ascii_lower(*scope) == "shared";
    if (core::text::ascii_lower(*scope) == "global") throttle.global = true;
  }
  // A 429 without any wait still must not be answered by an immediate
  // resend: one second is what Discord's global limit refills in.
  throttle.wait = wait.value_or(milliseconds(1000));
  return throttle;
}

// Callers pass only answers whose status is not 200. 401, 403 and 404 get their own codes, any 5xx
// is Unavailable, and every other status becomes BadAnswer with the number in its message.
DiscordError status_error(const net::Response& response, std::string_view what) {
  const int status = response.status;
  const std::string subject(what);
  switch (status) {
    case 401:
      return error(ErrorCode::Unauthorized,
                   subject + ": the bot token was refused (401); the client stops sending", status);
    case 403:
      return error(ErrorCode::Forbidden, subject + ": forbidden (403)", status);
    case 404:
      return error(ErrorCode::NotFound, subject + ": not found (404)", status);
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return error(ErrorCode::Unavailable,
                 subject + ": Discord is unavailable (" + std::to_string(status) + ")", status);
  }
  return error(ErrorCode::BadAnswer, subject + ": unexpected status " + std::to_string(status),
               status);
}

// Treats bytes below 0x20 and DEL as control bytes. A token holding CR or LF, for example, would
// break the Authorization header line it is placed in.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

namespace {

// Why a request on a route waits before it is sent (its Wait::reason).
constexpr std::string_view ROUTE_BUCKET = "route_bucket";
constexpr std::string_view GLOBAL_PACE = "global_pace";
constexpr std::string_view ROUTE_RETRY_AFTER = "route_retry_after";
constexpr std::string_view GLOBAL_RETRY_AFTER = "global_retry_after";

}  // namespace

// Any empty result from core::text::path_segment becomes InvalidArgument, so nothing is sent for
// such an id.
std::expected<std::string, DiscordError> encode_path_segment(std::string_view text) {
  auto segment = core::text::path_segment(text);
  if (!segment) {
    return std::unexpected(
        error(ErrorCode::InvalidArgument,
              "an id must not be empty, \".\" or \"..\": it would not name a resource"));
  }
  return std::move(*segment);
}

std::string encode_query_value(std::string_view text) { return core::text::percent_encode(text); }

// Compares only leading signature bytes against the four formats. WebP needs at least 12 bytes
// because its four-byte tag is checked at offset 8, after the "RIFF" prefix.
bool looks_like_image(std::string_view bytes) noexcept {
  constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view jpeg("\xff\xd8\xff", 3);
  if (bytes.starts_with(png) || bytes.starts_with(jpeg)) return true;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return true;
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}


DiscordClient::DiscordClient(net::Transport& transport, net::Clock& clock, Options options)
    : transport_(transport), clock_(clock), options_(std::move(options)) {
  if (!options_.random) options_.random = net::shared_random_source();
  while (options_.api_base.ends_with('/')) options_.api_base.pop_back();
  while (options_.cdn_base.ends_with('/')) options_.cdn_base.pop_back();
  options_.global_per_second = std::max(options_.global_per_second, 1);
  options_.invalid_request_limit = std::max(options_.invalid_request_limit, 1);
  options_.max_throttled_attempts = std::max(options_.max_throttled_attempts, 1);
}

std::vector<Wait> DiscordClient::waits() const { return waits_.all(); }

int DiscordClient::api_requests_sent() const {
  std::lock_guard lock(mutex_);
  return api_requests_;
}

int DiscordClient::invalid_requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(invalid_.size());
}

// Must be called with mutex_ held, as every caller here does. Until an answer names the route's
// bucket, the route name stands in as the bucket id. The major is appended after '|', so a guild
// search on guild 42 in bucket "abc" is keyed "abc|42", and every user id shares "GET
// /users/{id}|".
std::string DiscordClient::bucket_key(const Route& route) const {
  const auto known = route_buckets_.find(route.name);
  const std::string& bucket = known == route_buckets_.end() ? route.name : known->second;
  return bucket + "|" + route.major;
}

// Entries are pushed in arrival order, so popping from the front stops at the first one still
// inside the window. An entry exactly one window old is dropped.
void DiscordClient::prune_invalid(TimePoint now) {
  while (!invalid_.empty() && invalid_.front() + options_.invalid_request_window <= now) {
    invalid_.pop_front();
  }
}

// The checks run in a fixed order: the probe wait, a stop, the 401 stop, the invalid-request
// limit, a bucket refill, then at most one wait. That wait is the global pause, an empty bucket or
// the global pace, whichever matches first. Going now reserves a slot, so every go must later be
// matched by end_probe through the limiter's record.
net::Admission DiscordClient::acquire(const Route& route, const std::stop_token& stop) {
  milliseconds wait{0};
  std::string_view reason = ROUTE_BUCKET;
  std::unique_lock lock(mutex_);
  // While the first request of a bucket whose size is not known yet is
  // out, others on it wait for its answer rather than guess. Waiting for
  // another request is no rate-limit wait: it takes as long as that
  // exchange, which its time-outs bound (and a stop ends it).
  probe_done_.wait_for(lock, stop, options_.connect_timeout + options_.total_timeout, [&] {
    const auto found = buckets_.find(bucket_key(route));
    if (stopped_ || found == buckets_.end()) return true;
    const Bucket& known = found->second;
    // A reset bucket whose whole size is still out waits for answers.
    const bool all_out = known.remaining && *known.remaining <= 0 && known.limit &&
                         known.in_flight >= *known.limit && known.reset_at <= clock_.now();
    // Goes on once the bucket's count is known or no probe is out, unless the bucket is all_out.
    // For example, with limit 5, remaining 0, five in flight and the reset past, it waits until
    // end_probe releases one.
    return (known.remaining || !known.probing) && !all_out;
  });
  // A stop is checked before the 401 state, so cancellation wins when both hold.
  if (stop.stop_requested()) return net::Admission::refuse(net::cancelled_error(route.name));
  if (stopped_) {
    return net::Admission::refuse(
        error(ErrorCode::Unauthorized,
              "not sent: Discord refused the bot token earlier (401) and the "
              "client stopped sending",
              0, reasons::STOPPED));
  }
  const TimePoint now = clock_.now();
  prune_invalid(now);
  // With the default limit, the 1000th invalid answer still inside the window makes every later
  // call refused until pruning drops old entries.
  if (static_cast<int>(invalid_.size()) >= options_.invalid_request_limit) {
    return net::Admission::refuse(error(
        ErrorCode::Throttled,
        "not sent: " + std::to_string(invalid_.size()) +
            " invalid requests (401, 403, 429) in the last " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(options_.invalid_request_window)
                    .count()) +
            " s reached this client's limit of " + std::to_string(options_.invalid_request_limit) +
            "; Discord bans the address at " + std::to_string(DISCORD_INVALID_REQUEST_BAN),
        0, reasons::INVALID_REQUEST_LIMIT));
  }
  // operator[] creates an empty Bucket for a new key. Its unknown remaining makes the request sent
  // below the bucket's probe.
  Bucket& bucket = buckets_[bucket_key(route)];
  if (bucket.remaining && *bucket.remaining <= 0 && bucket.reset_at <= now) {
    // Refilled (unknown until an answer gives the size), less what is
    // still out and may count against the new window.
    bucket.remaining = bucket.limit;
    // Example: a limit of 5 with two requests in flight refills to 3. An unknown limit leaves
    // remaining empty, so the next request probes again.
    if (bucket.remaining) *bucket.remaining = std::max(0, *bucket.remaining - bucket.in_flight);
    bucket.throttled = false;
  }
  while (!sent_.empty() && sent_.front() + std::chrono::seconds(1) <= now) sent_.pop_front();

  if (global_pause_until_ > now) {
    wait = until(global_pause_until_, now);
    reason = GLOBAL_RETRY_AFTER;
  } else if (bucket.remaining && *bucket.remaining <= 0) {
    wait = until(bucket.reset_at, now);
    // The reason tells a bucket emptied by a 429 apart from one that simply counted down to zero.
    reason = bucket.throttled ? ROUTE_RETRY_AFTER : ROUTE_BUCKET;
  } else if (static_cast<int>(sent_.size()) >= options_.global_per_second) {
    wait = until(sent_.front() + std::chrono::seconds(1), now);
    reason = GLOBAL_PACE;
  }

  // Going now records the send time for pacing and counts the request in flight. It takes one from
  // a known remaining count, or marks the bucket probing when that count is unknown.
  if (wait <= milliseconds(0)) {
    sent_.push_back(now);
    ++bucket.in_flight;
    if (bucket.remaining) {
      --*bucket.remaining;
    } else {
      bucket.probing = true;
    }
    ++api_requests_;
    return net::Admission::go();
  }
  // A wait equal to max_wait is still taken; only a longer one is refused. A refusal carries the
  // wait as server_wait so the caller can see it.
  if (wait > options_.max_wait) {
    DiscordError refused = error(
        ErrorCode::Throttled,
        route.name + ": not sent: the " + std::string(reason) + " wait of " +
            std::to_string(wait.count()) + " ms is longer than the longest wait allowed");
    refused.server_wait = wait;
    return net::Admission::refuse(std::move(refused));
  }
  return net::Admission::after(wait, std::string(reason), route.name);
}

// Learns the route's bucket id, reads the bucket's size, remaining count and reset time, then
// applies a 429, counts invalid answers and stops the client after a 401.
void DiscordClient::record_answer(const Route& route, const net::Response& response) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.now();
  if (auto bucket_id = response.headers.get("X-RateLimit-Bucket");
      bucket_id && !bucket_id->empty()) {
    const std::string before = bucket_key(route);
    route_buckets_[route.name] = std::string(*bucket_id);
    const std::string after = bucket_key(route);
    if (before != after) {
      // The reservation made under the provisional key moves to the real one.
      auto provisional = buckets_.extract(before);
      // Moves the provisional state only when the real key has none yet. Otherwise the extracted
      // node is dropped and the existing bucket is kept. Example: "GET /users/{id}|" becomes
      // "abc|" once the header says "abc".
      if (!provisional.empty() && !buckets_.contains(after)) {
        provisional.key() = after;
        buckets_.insert(std::move(provisional));
      }
    }
  }
  Bucket& bucket = buckets_[bucket_key(route)];
  if (auto limit_header = response.headers.get("X-RateLimit-Limit")) {
    int limit = 0;
    const auto text = core::text::trim_white_space(*limit_header);
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // Only a whole, positive integer after trimming is taken; "5x" or "0" leaves the previous
    // limit in place.
    if (code == std::errc() && end == text.data() + text.size() && limit > 0) bucket.limit = limit;
  }
  const auto remaining_header = response.headers.get("X-RateLimit-Remaining");
  const auto reset_after_header = response.headers.get("X-RateLimit-Reset-After");
  if (remaining_header && reset_after_header) {
    int remaining = 0;
    const auto text = core::text::trim_white_space(*remaining_header);
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), remaining);
    const auto reset_after = parse_seconds(*reset_after_header);
    // Both headers must be present and valid. Example: an answer saying 3 remain while the local
    // count is 1 keeps 1.
    if (code == std::errc() && end == text.data() + text.size() && remaining >= 0 && reset_after) {
      // Requests still in flight were already counted down here: keep the
      // smaller count, so that concurrent requests never overshoot.
      bucket.remaining = bucket.remaining ? std::min(*bucket.remaining, remaining) : remaining;
      // The reset is measured from when the answer was recorded on the client's clock.
      bucket.reset_at = now + *reset_after;
    }
  }
  if (response.status != 429) bucket.throttled = false;

  const int status = response.status;
  if (status == 429) {
    const Throttle throttle = read_throttle(response);
    if (throttle.global) {
      // The global pause is only ever extended, never shortened, by a later 429.
      global_pause_until_ = std::max(global_pause_until_, now + throttle.wait);
    } else {
      // A route 429 empties the bucket, so acquire waits until reset_at with reason
      // ROUTE_RETRY_AFTER.
      bucket.remaining = 0;
      bucket.reset_at = std::max(bucket.reset_at, now + throttle.wait);
      bucket.throttled = true;
    }
    if (!throttle.shared) invalid_.push_back(now);
  } else if (status == 401 || status == 403) {
    invalid_.push_back(now);
  }
  // stopped_ is never cleared; acquire refuses every later request and wakes waiting probes
  // through its predicate.
  if (status == 401) stopped_ = true;
}

// Called after every exchange, whether or not an answer arrived, so a failed probe still frees its
// waiters and its reservation. in_flight is kept from going below zero. The notify happens after
// the lock is released, so woken threads can take mutex_ at once.
void DiscordClient::end_probe(const Route& route) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = buckets_.find(bucket_key(route)); found != buckets_.end()) {
      found->second.probing = false;
      if (found->second.in_flight > 0) --found->second.in_flight;
    }
  }
  probe_done_.notify_all();
}

// The client's buckets as the loop's limiter for requests on one route.
class DiscordClient::RouteLimiter final : public net::Limiter {
 public:
  // Holds references only; it lives inside one send_api call, which the route outlives.
  RouteLimiter(DiscordClient& client, const Route& route) : client_(client), route_(route) {}

  [[nodiscard]] net::Admission admit(const net::Request& request) override {
    return client_.acquire(route_, request.cancel);
  }
  std::string record(const net::Request&,
                     const std::expected<net::Response, net::TransportFailure>& result,
                     net::Outcome& outcome) override {
    // The answer is recorded only when one arrived, but the reservation is released in every case.
    if (result) client_.record_answer(route_, *result);
    client_.end_probe(route_);
    if (result && result->status == 429) {
      // The loop waits out the 429 as the body (or Retry-After) says.
      last_throttle_ = read_throttle(*result);
      outcome.server_wait = last_throttle_.wait;
    }
    return route_.name;
  }
  [[nodiscard]] const Throttle& last_throttle() const noexcept { return last_throttle_; }

 private:
  DiscordClient& client_;
  const Route& route_;
  Throttle last_throttle_{};
};

std::expected<net::Response, DiscordError> DiscordClient::send_api(const Route& route) {
  // Checked before anything is sent or counted, so a bad token never reaches the transport.
  if (options_.bot_token.empty() || has_control_byte(options_.bot_token)) {
    return std::unexpected(error(ErrorCode::InvalidArgument,
                                 "the bot token is empty or holds a control character"));
  }
  const net::Request request{
      .method = net::Method::Get,
      .url = route.url,
      .headers = {{"Authorization", "Bot " + options_.bot_token},
                  {"User-Agent",
                   "DiscordBot (" + options_.agent_url + ", " + options_.agent_version + ")"},
                  {"Accept", "application/json"}},
      .connect_timeout = options_.connect_timeout,
      .total_timeout = options_.total_timeout,
      .idempotency = net::Idempotency::Idempotent};
  RouteLimiter limiter(*this, route);
  net::RetryPolicy policy = options_.retry;
  // The client's attempt count and max_wait replace the policy's throttled bounds, so the loop's
  // 429 waits obey the same limit as acquire's.
  policy.max_throttled_attempts = options_.max_throttled_attempts;
  policy.max_throttled_wait = options_.max_wait;
  const net::RetryOptions retry{.policy = policy,
                                .limiter = &limiter,
                                .stop = options_.stop,
                                .on_wait = waits_.recorder(options_.on_wait)};
  auto exchange = net::send_with_retries(transport_, request, retry, clock_, options_.random);
  // A refusal, a stop, no answer, or a 429 the loop could not wait out end
  // here; other statuses are read by the caller (status_error).
  if (exchange.refusal || exchange.cancelled() || !exchange.result ||
      exchange.result->status == 429) {
    DiscordError failed = net::error_of(exchange, route.name);
    // When a 429 answer exists, the message is rewritten, e.g. "GET /users/{id}: rate limited
    // (429, global) after 3 attempts".
    if (exchange.result) {
      const Throttle& throttle = limiter.last_throttle();
      const int attempts = exchange.attempts;
      failed.message = route.name + ": rate limited (429" + (throttle.global ? ", global" : "") +
                       ") after " + std::to_string(attempts) + " attempt" +
                       (attempts == 1 ? "" : "s");
      failed.server_wait = throttle.wait;
    }
    return std::unexpected(std::move(failed));
  }
  return std::move(*exchange.result);
}

std::expected<DiscordUser, DiscordError> DiscordClient::get_user(std::string_view user_id) {
  const auto id = encode_path_segment(user_id);
  if (!id) return std::unexpected(id.error());
  // An empty major makes every user id share one bucket key.
  const Route route{
      .name = "GET /users/{id}", .major = "", .url = options_.api_base + "/users/" + *id};
  const auto answer = send_api(route);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(status_error(*answer, route.name));
  auto user = user_client::parse_user_body(answer->body);
  if (!user) {
    // Told apart only on this rare path: a body that is not JSON, or a user
    // without its id or name.
    const std::string why =
        json::is_json(answer->body) ? user.error() : std::string("the answer is not JSON");
    return std::unexpected(error(ErrorCode::BadAnswer, route.name + ": " + why, 200));
  }
  return std::move(*user);
}

std::expected<std::optional<DiscordUser>, DiscordError> DiscordClient::search_guild_member(
    std::string_view guild_id, std::string_view query, int limit, std::string_view username) {
  const auto guild = encode_path_segment(guild_id);
  if (!guild) return std::unexpected(guild.error());
  // The limit is validated after the guild id and before any request, so a bad limit sends
  // nothing.
  if (limit < 1 || limit > MAX_SEARCH_LIMIT) {
    return std::unexpected(
        error(ErrorCode::InvalidArgument,
              "a member search's limit must be 1 to 1000, not " + std::to_string(limit)));
  }
  const Route route{.name = "GET /guilds/{guild_id}/members/search",
                    .major = std::string(guild_id),
                    .url = options_.api_base + "/guilds/" + *guild + "/members/search?query=" +
                           encode_query_value(query) + "&limit=" + std::to_string(limit)};
  const auto answer = send_api(route);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(status_error(*answer, route.name));
  // A missing match is a success holding an empty optional; only an unreadable body is an error.
  auto found = user_client::parse_guild_member_search_body(answer->body, username);
  if (!found) {
    return std::unexpected(error(ErrorCode::BadAnswer,
                                 route.name + ": the answer is not a JSON array of members", 200));
  }
  return std::move(*found);
}

std::expected<std::filesystem::path, DiscordError> DiscordClient::download_avatar(
    const DiscordUser& user) {
  if (!user.avatar_hash || user.avatar_hash->empty()) {
    return std::unexpected(error(ErrorCode::InvalidArgument, "the user has no avatar"));
  }
  const auto file_name = avatar_fetcher::cache_file_name(user.id);
  if (!file_name) {
    return std::unexpected(
        error(ErrorCode::InvalidArgument, "the user id cannot name a cache file"));
  }
  // The address is formed verbatim from the id and the hash, so both must be
  // text that needs no escaping (Discord's are digits and hex).
  const auto id_segment = encode_path_segment(user.id);
  const auto hash_segment = encode_path_segment(*user.avatar_hash);
  // The encoding must round-trip unchanged, so a byte needing escaping is refused. For example, an
  // id "12/3" encodes differently and fails.
  if (!id_segment || *id_segment != user.id || !hash_segment ||
      *hash_segment != *user.avatar_hash) {
    return std::unexpected(
        error(ErrorCode::InvalidArgument,
              "the user id or avatar hash holds characters an address cannot carry"));
  }
  std::optional<std::filesystem::path> directory = options_.cache_dir;
  if (!directory) directory = avatar_fetcher::avatar_cache_dir();
  if (!directory) {
    return std::unexpected(
        error(ErrorCode::LocalFailure, "the platform names no per-user data directory", 0,
              reasons::CACHE_FAILED));
  }
  const std::filesystem::path target = *directory / *file_name;
  std::error_code code;
  // A hit returns without any request. Only a regular file counts, and an error from the check is
  // treated as a miss.
  if (std::filesystem::is_regular_file(target, code)) return target;

  auto address = avatar_fetcher::avatar_cdn_url(user.id, *user.avatar_hash);
  const std::string cdn_origin = "https://" + std::string(avatar_fetcher::CDN_HOST);
  if (!address || !address->starts_with(cdn_origin)) {
    return std::unexpected(error(ErrorCode::InvalidArgument, "no avatar address for the user"));
  }
  address->replace(0, cdn_origin.size(), options_.cdn_base);

  // No Authorization: the token belongs to the API's host only.
  net::Request request{.method = net::Method::Get,
                       .url = *address,
                       .headers = {{"User-Agent", "DiscordBot (" + options_.agent_url + ", " +
                                                      options_.agent_version + ")"}},
                       .connect_timeout = options_.connect_timeout,
                       .total_timeout = options_.total_timeout};
  const std::string what = "avatar of user " + user.id;
  // One attempt, through the same loop (for the caller's stop).
  auto exchange = net::send_with_retries(
      transport_, request, {.policy = {.max_attempts = 1}, .stop = options_.stop}, clock_, {});
  const auto& answer = exchange.result;
  if (exchange.cancelled() || !answer) {
    DiscordError failed = net::error_of(exchange, what);
    // Outside a stop, the message is replaced with the transport failure's own message.
    if (!exchange.cancelled()) failed.message = what + ": no complete answer: " + answer.error().message;
    failed.attempts = 0;  // a download's error does not count its one attempt
    return std::unexpected(std::move(failed));
  }
  if (answer->status != 200) return std::unexpected(status_error(*answer, what));
  // The size is checked before the signature, and both checks come before anything touches the
  // disk.
  if (answer->body.size() > options_.max_avatar_bytes) {
    return std::unexpected(error(ErrorCode::BadAnswer,
                                 what + ": " + std::to_string(answer->body.size()) +
                                     " bytes, more than the " +
                                     std::to_string(options_.max_avatar_bytes) + " allowed",
                                 200, reasons::TOO_LARGE));
  }
  if (!looks_like_image(answer->body)) {
    const std::string type(answer->headers.get("Content-Type").value_or("none"));
    return std::unexpected(
        error(ErrorCode::BadAnswer,
              what + ": the answer is not a PNG, JPEG, GIF or WebP image (Content-Type " +
                  core::text::quoted(core::text::valid_utf8(type)) + ")",
              200, reasons::NOT_AN_IMAGE));
  }

  // The directory is created only for an accepted image, so a refused download leaves nothing
  // behind.
  std::filesystem::create_directories(*directory, code);
  if (code) {
    return std::unexpected(error(ErrorCode::LocalFailure,
                                 "cannot create the avatar cache directory: " + code.message(), 0,
                                 reasons::CACHE_FAILED));
  }
  // A name of its own per download, so that two downloads of one avatar at
  // the same time never write into each other's file.
  std::string unique;
  {
    std::lock_guard lock(mutex_);
    // A counter taken under mutex_, the client's address and the clock's ticks together keep names
    // apart across calls and across clients.
    unique = std::to_string(++temporary_files_) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
             std::to_string(clock_.now().time_since_epoch().count());
  }
  std::filesystem::path temporary = *directory / *file_name;
  temporary += ".part-" + unique;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(answer->body.data(), static_cast<std::streamsize>(answer->body.size()));
    out.close();
    // The stream is checked after close, so both write and flush failures are caught. The partial
    // file is then removed.
    if (!out) {
      std::filesystem::remove(temporary, code);
      return std::unexpected(error(ErrorCode::LocalFailure, what + ": cannot write the cache file",
                                   0, reasons::CACHE_FAILED));
    }
  }
  // The rename moves the finished file into place. A file another download put there first is
  // replaced.
  std::filesystem::rename(temporary, target, code);
  if (code) {
    std::error_code ignored;
    // A separate error code keeps the rename's failure message for the error below.
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(error(ErrorCode::LocalFailure,
                                 what + ": cannot move the download into place: " + code.message(),
                                 0, reasons::CACHE_FAILED));
  }
  return target;
}

}  // namespace integrations::discord::discord_service
