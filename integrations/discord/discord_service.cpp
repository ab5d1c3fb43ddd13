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

constexpr std::string_view HEX = "0123456789ABCDEF";

bool unreserved(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

DiscordError error(ErrorKind kind, std::string message, int status = 0) {
  return DiscordError{.kind = kind, .message = std::move(message), .status = status};
}

// Rounds a time difference up to whole milliseconds, so that a wait never
// ends before the moment it waits for.
milliseconds until(TimePoint then, TimePoint now) {
  if (then <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(then - now);
}

// What a 429 asks for: its wait and whether it holds for every route.
struct Throttle {
  milliseconds wait{0};
  bool global = false;
  bool shared = false;
};

Throttle read_throttle(const net::Response& response) {
  Throttle throttle;
  std::optional<milliseconds> wait;
  if (auto document = json::parse(response.body)) {
    if (const json::Json* value = json::member(*document, "retry_after");
        value != nullptr && value->is_number()) {
      const double seconds = value->get<double>();
      if (std::isfinite(seconds) && seconds >= 0) {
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
    throttle.shared = core::text::ascii_lower(*scope) == "shared";
    if (core::text::ascii_lower(*scope) == "global") throttle.global = true;
  }
  // A 429 without any wait still must not be answered by an immediate
  // resend: one second is what Discord's global limit refills in.
  throttle.wait = wait.value_or(milliseconds(1000));
  return throttle;
}

DiscordError status_error(const net::Response& response, std::string_view what) {
  const int status = response.status;
  const std::string subject(what);
  switch (status) {
    case 401:
      return error(ErrorKind::Unauthorized,
                   subject + ": the bot token was refused (401); the client stops sending", status);
    case 403:
      return error(ErrorKind::Forbidden, subject + ": forbidden (403)", status);
    case 404:
      return error(ErrorKind::NotFound, subject + ": not found (404)", status);
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return error(ErrorKind::Unavailable,
                 subject + ": Discord is unavailable (" + std::to_string(status) + ")", status);
  }
  return error(ErrorKind::BadAnswer, subject + ": unexpected status " + std::to_string(status),
               status);
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return "invalid_argument";
    case ErrorKind::Unauthorized:
      return "unauthorized";
    case ErrorKind::Forbidden:
      return "forbidden";
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::Throttled:
      return "throttled";
    case ErrorKind::Stopped:
      return "stopped";
    case ErrorKind::InvalidRequestLimit:
      return "invalid_request_limit";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::BadAnswer:
      return "bad_answer";
    case ErrorKind::NotAnImage:
      return "not_an_image";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Transport:
      return "transport";
    case ErrorKind::CacheFailed:
      return "cache_failed";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << error_kind_name(kind); }

std::ostream& operator<<(std::ostream& out, const DiscordError& error) {
  out << "DiscordError{" << error.kind << ", status: " << error.status;
  if (error.wait) out << ", wait: " << error.wait->count() << "ms";
  if (error.failure) out << ", failure: " << *error.failure;
  return out << ", " << core::text::quoted(error.message) << "}";
}

std::string_view wait_reason_name(WaitReason reason) noexcept {
  switch (reason) {
    case WaitReason::RouteBucket:
      return "route_bucket";
    case WaitReason::GlobalPace:
      return "global_pace";
    case WaitReason::RouteRetryAfter:
      return "route_retry_after";
    case WaitReason::GlobalRetryAfter:
      return "global_retry_after";
    case WaitReason::Backoff:
      return "backoff";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, WaitReason reason) {
  return out << wait_reason_name(reason);
}

std::ostream& operator<<(std::ostream& out, const Wait& wait) {
  return out << "Wait{" << wait.duration.count() << "ms, " << wait.reason << ", "
             << core::text::quoted(wait.route) << "}";
}

std::expected<std::string, DiscordError> encode_path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") {
    return std::unexpected(
        error(ErrorKind::InvalidArgument,
              "an id must not be empty, \".\" or \"..\": it would not name a resource"));
  }
  return encode_query_value(text);
}

std::string encode_query_value(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (unreserved(byte)) {
      encoded += character;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0x0f];
    }
  }
  return encoded;
}

bool looks_like_image(std::string_view bytes) noexcept {
  constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view jpeg("\xff\xd8\xff", 3);
  if (bytes.starts_with(png) || bytes.starts_with(jpeg)) return true;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return true;
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

std::optional<milliseconds> parse_seconds(std::string_view text) {
  text = core::text::trim_white_space(text);
  if (text.empty() || text.size() > 32) return std::nullopt;
  // Digits with at most one dot: no sign, exponent, "inf" or "nan".
  int dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots > 1 || text == ".") return std::nullopt;
  double seconds = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (code != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  seconds = std::min(seconds, 86'400.0);
  return milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0 - 1e-6)));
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

std::vector<Wait> DiscordClient::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

int DiscordClient::api_requests_sent() const {
  std::lock_guard lock(mutex_);
  return api_requests_;
}

int DiscordClient::invalid_requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(invalid_.size());
}

std::string DiscordClient::bucket_key(const Route& route) const {
  const auto known = route_buckets_.find(route.name);
  const std::string& bucket = known == route_buckets_.end() ? route.name : known->second;
  return bucket + "|" + route.major;
}

void DiscordClient::prune_invalid(TimePoint now) {
  while (!invalid_.empty() && invalid_.front() + options_.invalid_request_window <= now) {
    invalid_.pop_front();
  }
}

std::expected<void, DiscordError> DiscordClient::acquire(const Route& route) {
  // Each pass either sends or waits for one reason; every wait moves the
  // clock past what blocked, so a handful of passes is always enough. The
  // bound only guards against a clock that does not move.
  for (int pass = 0; pass < 64; ++pass) {
    milliseconds wait{0};
    WaitReason reason = WaitReason::RouteBucket;
    {
      std::unique_lock lock(mutex_);
      // While the first request of a bucket whose size is not known yet is
      // out, others on it wait for its answer rather than guess. Waiting for
      // another request is no rate-limit wait: it takes as long as that
      // exchange, which its time-outs bound.
      probe_done_.wait_for(lock, options_.connect_timeout + options_.total_timeout, [&] {
        const auto found = buckets_.find(bucket_key(route));
        if (stopped_ || found == buckets_.end()) return true;
        const Bucket& known = found->second;
        // A reset bucket whose whole size is still out waits for answers.
        const bool all_out = known.remaining && *known.remaining <= 0 && known.limit &&
                             known.in_flight >= *known.limit && known.reset_at <= clock_.now();
        return (known.remaining || !known.probing) && !all_out;
      });
      if (stopped_) {
        return std::unexpected(
            error(ErrorKind::Stopped,
                  "not sent: Discord refused the bot token earlier (401) and the "
                  "client stopped sending"));
      }
      const TimePoint now = clock_.now();
      prune_invalid(now);
      if (static_cast<int>(invalid_.size()) >= options_.invalid_request_limit) {
        return std::unexpected(error(
            ErrorKind::InvalidRequestLimit,
            "not sent: " + std::to_string(invalid_.size()) +
                " invalid requests (401, 403, 429) in the last " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   options_.invalid_request_window)
                                   .count()) +
                " s reached this client's limit of " +
                std::to_string(options_.invalid_request_limit) + "; Discord bans the address at " +
                std::to_string(DISCORD_INVALID_REQUEST_BAN)));
      }
      Bucket& bucket = buckets_[bucket_key(route)];
      if (bucket.remaining && *bucket.remaining <= 0 && bucket.reset_at <= now) {
        // Refilled (unknown until an answer gives the size), less what is
        // still out and may count against the new window.
        bucket.remaining = bucket.limit;
        if (bucket.remaining) *bucket.remaining = std::max(0, *bucket.remaining - bucket.in_flight);
        bucket.throttled = false;
      }
      while (!sent_.empty() && sent_.front() + std::chrono::seconds(1) <= now) sent_.pop_front();

      if (global_pause_until_ > now) {
        wait = until(global_pause_until_, now);
        reason = WaitReason::GlobalRetryAfter;
      } else if (bucket.remaining && *bucket.remaining <= 0) {
        wait = until(bucket.reset_at, now);
        reason = bucket.throttled ? WaitReason::RouteRetryAfter : WaitReason::RouteBucket;
      } else if (static_cast<int>(sent_.size()) >= options_.global_per_second) {
        wait = until(sent_.front() + std::chrono::seconds(1), now);
        reason = WaitReason::GlobalPace;
      }

      if (wait <= milliseconds(0)) {
        sent_.push_back(now);
        ++bucket.in_flight;
        if (bucket.remaining) {
          --*bucket.remaining;
        } else {
          bucket.probing = true;
        }
        ++api_requests_;
        return {};
      }
      if (wait > options_.max_wait) {
        DiscordError refused = error(
            ErrorKind::Throttled,
            route.name + ": not sent: the " + std::string(wait_reason_name(reason)) + " wait of " +
                std::to_string(wait.count()) + " ms is longer than the longest wait allowed");
        refused.wait = wait;
        return std::unexpected(std::move(refused));
      }
      waits_.push_back(Wait{.duration = wait, .reason = reason, .route = route.name});
    }
    if (options_.on_wait)
      options_.on_wait(Wait{.duration = wait, .reason = reason, .route = route.name});
    clock_.sleep_for(wait, {});
  }
  return std::unexpected(
      error(ErrorKind::Throttled, route.name + ": not sent: the clock does not move"));
}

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
    if (code == std::errc() && end == text.data() + text.size() && limit > 0) bucket.limit = limit;
  }
  const auto remaining_header = response.headers.get("X-RateLimit-Remaining");
  const auto reset_after_header = response.headers.get("X-RateLimit-Reset-After");
  if (remaining_header && reset_after_header) {
    int remaining = 0;
    const auto text = core::text::trim_white_space(*remaining_header);
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), remaining);
    const auto reset_after = parse_seconds(*reset_after_header);
    if (code == std::errc() && end == text.data() + text.size() && remaining >= 0 && reset_after) {
      // Requests still in flight were already counted down here: keep the
      // smaller count, so that concurrent requests never overshoot.
      bucket.remaining = bucket.remaining ? std::min(*bucket.remaining, remaining) : remaining;
      bucket.reset_at = now + *reset_after;
    }
  }
  if (response.status != 429) bucket.throttled = false;

  const int status = response.status;
  if (status == 429) {
    const Throttle throttle = read_throttle(response);
    if (throttle.global) {
      global_pause_until_ = std::max(global_pause_until_, now + throttle.wait);
    } else {
      bucket.remaining = 0;
      bucket.reset_at = std::max(bucket.reset_at, now + throttle.wait);
      bucket.throttled = true;
    }
    if (!throttle.shared) invalid_.push_back(now);
  } else if (status == 401 || status == 403) {
    invalid_.push_back(now);
  }
  if (status == 401) stopped_ = true;
}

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

std::expected<net::Response, DiscordError> DiscordClient::send_api(const Route& route) {
  if (options_.bot_token.empty() || has_control_byte(options_.bot_token)) {
    return std::unexpected(
        error(ErrorKind::InvalidArgument, "the bot token is empty or holds a control character"));
  }
  int failed_attempts = 0;
  milliseconds backoff_waited{0};
  int attempt = 0;  // answers 429 so far
  for (;;) {
    if (auto ready = acquire(route); !ready) return std::unexpected(ready.error());
    net::Request request{.method = net::Method::Get,
                         .url = route.url,
                         .headers = {{"Authorization", "Bot " + options_.bot_token},
                                     {"User-Agent", "DiscordBot (" + options_.agent_url + ", " +
                                                        options_.agent_version + ")"},
                                     {"Accept", "application/json"}},
                         .connect_timeout = options_.connect_timeout,
                         .total_timeout = options_.total_timeout};
    auto answer = transport_.send(request);
    if (answer) record_answer(route, *answer);
    end_probe(route);
    if (!answer || answer->status >= 500) {
      const net::Outcome outcome = net::classify(answer, clock_.now());
      const net::RetryDecision decision = net::decide_retry(
          options_.retry, {.attempts_made = failed_attempts + 1, .waited = backoff_waited}, outcome,
          net::Idempotency::Idempotent, std::nullopt, options_.random());
      ++failed_attempts;
      if (decision.retry_after) {
        {
          const std::lock_guard lock(mutex_);
          waits_.push_back(Wait{.duration = *decision.retry_after,
                                .reason = WaitReason::Backoff,
                                .route = route.name});
        }
        if (options_.on_wait) {
          options_.on_wait(Wait{.duration = *decision.retry_after,
                                .reason = WaitReason::Backoff,
                                .route = route.name});
        }
        backoff_waited += *decision.retry_after;
        clock_.sleep_for(*decision.retry_after, {});
        continue;
      }
    }
    if (!answer) {
      DiscordError failed =
          error(ErrorKind::Transport, route.name + ": no answer: " + answer.error().message);
      failed.failure = answer.error().kind;
      return std::unexpected(std::move(failed));
    }
    if (answer->status != 429) return std::move(*answer);

    const Throttle throttle = read_throttle(*answer);
    ++attempt;
    if (attempt >= options_.max_throttled_attempts || throttle.wait > options_.max_wait) {
      DiscordError throttled =
          error(ErrorKind::Throttled,
                route.name + ": rate limited (429" + (throttle.global ? ", global" : "") +
                    ") after " + std::to_string(attempt) + " attempt" + (attempt == 1 ? "" : "s"),
                429);
      throttled.wait = throttle.wait;
      return std::unexpected(std::move(throttled));
    }
    // The next pass of acquire() waits for the pause or the bucket set above.
  }
}

std::expected<DiscordUser, DiscordError> DiscordClient::get_user(std::string_view user_id) {
  const auto id = encode_path_segment(user_id);
  if (!id) return std::unexpected(id.error());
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
    return std::unexpected(error(ErrorKind::BadAnswer, route.name + ": " + why, 200));
  }
  return std::move(*user);
}

std::expected<std::optional<DiscordUser>, DiscordError> DiscordClient::search_guild_member(
    std::string_view guild_id, std::string_view query, int limit, std::string_view username) {
  const auto guild = encode_path_segment(guild_id);
  if (!guild) return std::unexpected(guild.error());
  if (limit < 1 || limit > MAX_SEARCH_LIMIT) {
    return std::unexpected(
        error(ErrorKind::InvalidArgument,
              "a member search's limit must be 1 to 1000, not " + std::to_string(limit)));
  }
  const Route route{.name = "GET /guilds/{guild_id}/members/search",
                    .major = std::string(guild_id),
                    .url = options_.api_base + "/guilds/" + *guild + "/members/search?query=" +
                           encode_query_value(query) + "&limit=" + std::to_string(limit)};
  const auto answer = send_api(route);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(status_error(*answer, route.name));
  auto found = user_client::parse_guild_member_search_body(answer->body, username);
  if (!found) {
    return std::unexpected(error(ErrorKind::BadAnswer,
                                 route.name + ": the answer is not a JSON array of members", 200));
  }
  return std::move(*found);
}

std::expected<std::filesystem::path, DiscordError> DiscordClient::download_avatar(
    const DiscordUser& user) {
  if (!user.avatar_hash || user.avatar_hash->empty()) {
    return std::unexpected(error(ErrorKind::InvalidArgument, "the user has no avatar"));
  }
  const auto file_name = avatar_fetcher::cache_file_name(user.id);
  if (!file_name) {
    return std::unexpected(
        error(ErrorKind::InvalidArgument, "the user id cannot name a cache file"));
  }
  // The address is formed verbatim from the id and the hash, so both must be
  // text that needs no escaping (Discord's are digits and hex).
  const auto id_segment = encode_path_segment(user.id);
  const auto hash_segment = encode_path_segment(*user.avatar_hash);
  if (!id_segment || *id_segment != user.id || !hash_segment ||
      *hash_segment != *user.avatar_hash) {
    return std::unexpected(
        error(ErrorKind::InvalidArgument,
              "the user id or avatar hash holds characters an address cannot carry"));
  }
  std::optional<std::filesystem::path> directory = options_.cache_dir;
  if (!directory) directory = avatar_fetcher::avatar_cache_dir();
  if (!directory) {
    return std::unexpected(
        error(ErrorKind::CacheFailed, "the platform names no per-user data directory"));
  }
  const std::filesystem::path target = *directory / *file_name;
  std::error_code code;
  if (std::filesystem::is_regular_file(target, code)) return target;

  auto address = avatar_fetcher::avatar_cdn_url(user.id, *user.avatar_hash);
  const std::string cdn_origin = "https://" + std::string(avatar_fetcher::CDN_HOST);
  if (!address || !address->starts_with(cdn_origin)) {
    return std::unexpected(error(ErrorKind::InvalidArgument, "no avatar address for the user"));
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
  const auto answer = transport_.send(request);
  if (!answer) {
    DiscordError failed =
        error(ErrorKind::Transport, what + ": no complete answer: " + answer.error().message);
    failed.failure = answer.error().kind;
    return std::unexpected(std::move(failed));
  }
  if (answer->status != 200) return std::unexpected(status_error(*answer, what));
  if (answer->body.size() > options_.max_avatar_bytes) {
    return std::unexpected(error(ErrorKind::TooLarge,
                                 what + ": " + std::to_string(answer->body.size()) +
                                     " bytes, more than the " +
                                     std::to_string(options_.max_avatar_bytes) + " allowed",
                                 200));
  }
  if (!looks_like_image(answer->body)) {
    const std::string type(answer->headers.get("Content-Type").value_or("none"));
    return std::unexpected(
        error(ErrorKind::NotAnImage,
              what + ": the answer is not a PNG, JPEG, GIF or WebP image (Content-Type " +
                  core::text::quoted(core::text::valid_utf8(type)) + ")",
              200));
  }

  std::filesystem::create_directories(*directory, code);
  if (code) {
    return std::unexpected(error(ErrorKind::CacheFailed,
                                 "cannot create the avatar cache directory: " + code.message()));
  }
  // A name of its own per download, so that two downloads of one avatar at
  // the same time never write into each other's file.
  std::string unique;
  {
    std::lock_guard lock(mutex_);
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
    if (!out) {
      std::filesystem::remove(temporary, code);
      return std::unexpected(error(ErrorKind::CacheFailed, what + ": cannot write the cache file"));
    }
  }
  std::filesystem::rename(temporary, target, code);
  if (code) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(error(
        ErrorKind::CacheFailed, what + ": cannot move the download into place: " + code.message()));
  }
  return target;
}

}  // namespace integrations::discord::discord_service
