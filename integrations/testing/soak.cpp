// integrations_soak: drives every sending path of the library against
// fake_services.py and the stand-in gh while faults are injected at random,
// and checks on every call what must hold whatever the faults:
//
//   integrations_soak [--seed N] [--seconds S] [--calls N] [--fault-rate F]
//                     [--stop-bound-ms M]
//
//   - A call ends with the complete result, equal to the fault-free result
//     read once at the start, or with a typed error; never with a part of
//     the result presented as the whole.
//   - The simulated waits of a call stay within the bound its service's
//     options allow (stated beside each path below), and every wait slept is
//     one the service recorded.
//   - Secrets go only where they belong: the shop's token only to the shop's
//     API paths, the bot token only to Discord's API paths, neither to the
//     CDN or to a fault endpoint; the stand-in gh never sees its token in an
//     argument or its input.
//   - An avatar download leaves the cache with nothing at the cache path or
//     exactly the image, and no temporary file; a download whose process
//     ends while it writes the file leaves nothing but the whole image at
//     the cache path (what is there is served from then on).
//   - A call asked to stop at a random moment (one call in eight, after 0 to
//     40 ms of real time) ends within 200 ms of the stop (--stop-bound-ms;
//     builds under a sanitizer, several times slower, allow more), with Cancelled (or
//     with the whole result, when its last answer had already come), and
//     leaves no partial file. A stop after the call's last HTTP exchange
//     ended may also see the typed error that answer gives (a bad answer).
//
// Faults are real bytes on the wire: FaultyTransport sends a chosen fraction
// of requests to the fake services' fault endpoints instead (reset, stall,
// 5xx and 429 bursts, truncated, wrong length, not JSON, too large), through
// the same real transport. An avatar download may instead run in a process
// of its own whose file size limit ends it part-way through writing the
// image. The gh path gets faulty recorded answers. Every
// random choice comes from one engine seeded once with --seed (printed
// first, so that a run can be replayed; timing on the wire may still differ).
// Time is simulated: services sleep on a fake clock whose sleeps also move
// the fake shop's and the fake Discord's clocks.
//
// The run stops starting calls at --calls calls or after --seconds seconds,
// whichever comes first, then prints its table. Exit status: 0 without
// violations, 1 with violations, 2 when the run could not be set up.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"
#include "integrations/discord/discord_service.hpp"
#include "integrations/github/gh_service.hpp"
#include "integrations/net/http.hpp"
#include "integrations/net/retry.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/graphql_service.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/testing/fake_clock.hpp"
#include "integrations/testing/fake_services.hpp"
#include "integrations/testing/stop_after.hpp"

namespace integrations::soak {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Json = nlohmann::json;

namespace rest = shopify::rest_service;
namespace graphql = shopify::graphql_service;
namespace discord = discord::discord_service;
namespace gh = github::gh_service;

// A failure of the soak's own set-up (the fake services unreachable, a
// fault-free baseline that fails): the run cannot judge anything and ends.
struct HarnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// -- settings -----------------------------------------------------------------

struct Settings {
  std::uint64_t seed = 0;
  std::chrono::seconds seconds{60};
  long calls = 1'000'000;
  // The share of HTTP requests replaced by a fault, and of gh runs answered
  // with one.
  double fault_rate = 0.2;
  // How soon after its stop a stopped call must end.
  milliseconds stop_bound{200};
};

const char* const USAGE =
    "usage: integrations_soak [--seed N] [--seconds S] [--calls N] [--fault-rate F] "
    "[--stop-bound-ms M]\n";

std::optional<Settings> parse_settings(int argc, char** argv) {
  Settings settings;
  settings.seed = std::random_device{}();
  settings.seed = (settings.seed << 32U) ^ std::random_device{}();
  for (int index = 1; index < argc; ++index) {
    const std::string_view name = argv[index];
    if (index + 1 >= argc) return std::nullopt;
    const std::string value = argv[++index];
    try {
      std::size_t used = 0;
      if (name == "--seed") {
        if (value.empty() || value.front() == '-') return std::nullopt;
        settings.seed = std::stoull(value, &used);
      } else if (name == "--seconds") {
        settings.seconds = std::chrono::seconds(std::stol(value, &used));
      } else if (name == "--calls") {
        settings.calls = std::stol(value, &used);
      } else if (name == "--fault-rate") {
        settings.fault_rate = std::stod(value, &used);
      } else if (name == "--stop-bound-ms") {
        settings.stop_bound = milliseconds(std::stol(value, &used));
      } else {
        return std::nullopt;
      }
      if (used != value.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (settings.seconds <= 0s || settings.calls <= 0 || settings.stop_bound <= 0ms ||
      settings.fault_rate < 0 ||
      settings.fault_rate > 1) {
    return std::nullopt;
  }
  return settings;
}

// -- the fake services' control endpoints ----------------------------------------

// Requests to the fake services' own endpoints (set-up, clocks, the request
// log): through the real transport, never through the faults.
class Control {
 public:
  explicit Control(net::Transport& transport) : transport_(transport) {}

  Json get(const std::string& url) const {
    const auto answer = transport_.send({.url = url, .connect_timeout = 5s, .total_timeout = 20s});
    if (!answer) throw HarnessError("fake services unreachable: " + answer.error().message);
    if (answer->status != 200) {
      throw HarnessError("fake services answered " + std::to_string(answer->status) + " to " +
                         core::text::valid_utf8(url));
    }
    Json document = Json::parse(answer->body, nullptr, false);
    if (document.is_discarded()) throw HarnessError("fake services answered with no JSON");
    return document;
  }

 private:
  net::Transport& transport_;
};

// A fake clock whose sleeps also move the fake servers' clocks on (each
// `advance` URL gets "?ms=N"), so the servers see the time a service waited
// without anyone waiting.
class SimulatedClock final : public testing::AdvancingClock {
 public:
  SimulatedClock(const Control& control, std::vector<std::string> advance)
      : AdvancingClock([&control, advance = std::move(advance)](milliseconds duration) {
          for (const auto& url : advance) {
            (void)control.get(url + "?ms=" + std::to_string(duration.count()));
          }
        }) {}
};

// -- faults on the wire ------------------------------------------------------------

enum class Fault {
  Reset,            // the connection is reset
  Stall,            // no answer within the request's (lowered) time-out
  ServerError,      // 502 or 503
  Throttled,        // 429 with Retry-After
  ThrottledBare,    // 429 without Retry-After
  Truncated,        // a chunked body cut off
  WrongLength,      // fewer bytes than Content-Length says, then closed
  NotJson,          // 200 with an HTML body
  TooLarge,         // a body beyond the transport's max_body_bytes
};
constexpr std::array ALL_FAULTS{Fault::Reset,      Fault::Stall,     Fault::ServerError,
                                Fault::Throttled,  Fault::ThrottledBare, Fault::Truncated,
                                Fault::WrongLength, Fault::NotJson,   Fault::TooLarge};

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::Reset: return "reset";
    case Fault::Stall: return "stall";
    case Fault::ServerError: return "5xx";
    case Fault::Throttled: return "429+retry-after";
    case Fault::ThrottledBare: return "429";
    case Fault::Truncated: return "truncated";
    case Fault::WrongLength: return "wrong-length";
    case Fault::NotJson: return "not-json";
    case Fault::TooLarge: return "too-large";
  }
  return "?";
}

// The largest body the soak's transport accepts; TooLarge sends twice that.
constexpr std::size_t MAX_BODY_BYTES = 256 * 1024;
// A stalled request's total time-out: short, so that a stall costs little
// real time. The server holds the answer back for longer.
constexpr milliseconds STALL_TIMEOUT{200};

// A transport that sends a chosen fraction of requests to a fault endpoint
// instead, through the same real transport. The substitute keeps the
// method and the headers that are not secrets, drops the body, and carries
// X-Fake-Key so that the fake services file it under the call's fault key.
// 5xx and 429 faults come in bursts of one to four requests in a row.
class FaultyTransport final : public net::Transport {
 public:
  FaultyTransport(net::Transport& real, std::mt19937_64& engine, double rate)
      : real_(real), engine_(engine), rate_(rate) {}

  // Faults from now on go to `base` under `key`.
  void arm(std::string base, std::string key) {
    base_ = std::move(base);
    key_ = std::move(key);
    armed_ = true;
    burst_left_ = 0;
    sent_ = 0;
    last_answered_.reset();
  }
  void disarm() { armed_ = false; }

  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request) override {
    ++requests_;
    const auto fault = choose();
    if (fault) {
      ++injected_[*fault];
      ++sent_;
    }
    auto answer = fault ? real_.send(substitute(request, *fault)) : real_.send(request);
    last_answered_ = std::chrono::steady_clock::now();
    return answer;
  }

  // When the last exchange of the call under way ended (its answer or its
  // failure came back); none before its first.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_answered() const {
    return last_answered_;
  }

  // Requests sent through this transport (faults included).
  [[nodiscard]] long requests() const { return requests_; }
  // Substitutes sent since the last arm().
  [[nodiscard]] long substitutes_sent() const { return sent_; }
  [[nodiscard]] const std::map<Fault, long>& injected() const { return injected_; }

 private:
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  template <typename T>
  T pick(std::initializer_list<T> choices) {
    const auto at = std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(engine_);
    return *std::next(choices.begin(), static_cast<std::ptrdiff_t>(at));
  }

  std::optional<Fault> choose() {
    if (!armed_) return std::nullopt;
    if (burst_left_ > 0) {
      --burst_left_;
      return burst_;
    }
    if (uniform() >= rate_) return std::nullopt;
    const Fault fault = ALL_FAULTS[std::uniform_int_distribution<std::size_t>(
        0, ALL_FAULTS.size() - 1)(engine_)];
    if (fault == Fault::ServerError || fault == Fault::Throttled || fault == Fault::ThrottledBare) {
      burst_ = fault;
      burst_left_ = std::uniform_int_distribution<int>(0, 3)(engine_);
      status_ = pick({502, 503});
      // Some waits fit the soak's retry budget (15 s), one does not.
      retry_after_ = pick<std::string>({"1", "2.5", "7", "30"});
    }
    return fault;
  }

  std::string fault_path(Fault fault) const {
    switch (fault) {
      case Fault::Reset: return "/fault/reset?key=" + key_;
      case Fault::Stall: return "/fault/stall?seconds=2";
      case Fault::ServerError: return "/status/" + std::to_string(status_);
      case Fault::Throttled: return "/status/429?retry_after=" + retry_after_;
      case Fault::ThrottledBare: return "/status/429";
      case Fault::Truncated: return "/fault/truncated";
      case Fault::WrongLength: return "/fault/wrong-length";
      case Fault::NotJson: return "/fault/not-json";
      case Fault::TooLarge: return "/bytes?size=" + std::to_string(2 * MAX_BODY_BYTES);
    }
    return "/";
  }

  net::Request substitute(const net::Request& original, Fault fault) const {
    net::Request sent{.method = original.method,
                      .url = base_ + fault_path(fault),
                      .connect_timeout = original.connect_timeout,
                      .total_timeout = original.total_timeout,
                      .idempotency = original.idempotency,
                      .cancel = original.cancel};
    for (const auto& [name, value] : original.headers.fields()) {
      if (!net::is_secret_header(name)) sent.headers.add(name, value);
    }
    sent.headers.set("X-Fake-Key", key_);
    if (fault == Fault::Stall) sent.total_timeout = STALL_TIMEOUT;
    return sent;
  }

  net::Transport& real_;
  std::mt19937_64& engine_;
  double rate_;
  std::string base_;
  std::string key_;
  bool armed_ = false;
  Fault burst_ = Fault::ServerError;
  int burst_left_ = 0;
  int status_ = 503;
  std::string retry_after_ = "1";
  long requests_ = 0;
  long sent_ = 0;
  std::map<Fault, long> injected_;
  std::optional<std::chrono::steady_clock::time_point> last_answered_;
};

// -- counting -----------------------------------------------------------------------

struct PathTally {
  long calls = 0;
  long complete = 0;
  std::map<std::string, long> errors;
};

constexpr std::array INVARIANTS{
    std::string_view("result differs from the fault-free result"),
    std::string_view("waits over the options' bound"),
    std::string_view("a wait slept but not recorded"),
    std::string_view("a secret where it does not belong"),
    std::string_view("avatar cache holds a partial or stray file"),
    std::string_view("a stop not ending the call in the bound, Cancelled"),
};

struct Tally {
  std::vector<std::string> path_order;
  std::map<std::string, PathTally> paths;
  std::map<std::string_view, long> violations;
  std::vector<std::string> details;
  std::map<std::string, long> gh_faults;
  long log_entries_checked = 0;
  long fault_requests_logged = 0;
  long substitutes_sent = 0;
  long gh_runs_checked = 0;
  long stopped_calls = 0;
  long stopped_cancelled = 0;
  long avatar_cut_offs = 0;

  void violation(std::string_view invariant, std::string detail) {
    ++violations[invariant];
    if (details.size() < 30) details.push_back(std::string(invariant) + ": " + std::move(detail));
  }
  [[nodiscard]] long violation_count() const {
    long total = 0;
    for (const auto& [name, count] : violations) total += count;
    return total;
  }
};

// -- the run's shared state ---------------------------------------------------------

// The tokens the fakes accept (set-up URLs never carry one, so that any
// token text in a logged path is a leak).
constexpr std::string_view SHOP_TOKEN = "shpat_fake";
constexpr std::string_view DISCORD_TOKEN = "fake-discord-token";  // what fake_discord.py accepts
constexpr std::string_view GH_TOKEN = "ghp_soak_t0k3n_never_shown";
constexpr std::string_view GUILD_ID = "613425648685547541";

struct Soak {
  Settings settings;
  std::mt19937_64 engine;
  testing::FakeServices services;
  std::unique_ptr<net::Transport> real;
  // What `real` was made with, for a process of its own to make another.
  net::TransportOptions transport_options{};
  Control control;
  FaultyTransport faulty;
  std::filesystem::path work;
  std::string fake_gh;
  std::string run_key;
  std::string shop_token{SHOP_TOKEN};
  long call_number = 0;
  Tally tally;
  // The stop of the call under way (none: a call nobody stops).
  std::stop_token stop{};

  // The same retry policy for every HTTP service, kept small so that the
  // budgets run out within a soak: a 30 s Retry-After does not fit.
  net::RetryPolicy retry{.max_attempts = 4,
                         .initial_backoff = 500ms,
                         .max_backoff = 8s,
                         .max_total_wait = 15s};

  Soak(Settings given, testing::FakeServices found, std::unique_ptr<net::Transport> transport)
      : settings(given),
        engine(given.seed),
        services(std::move(found)),
        real(std::move(transport)),
        control(*real),
        faulty(*real, engine, given.fault_rate) {}

  net::RandomSource random() { return net::random_source(engine); }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); }
};

// The keys of one call: its shop, its corner of the fake Discord, its
// faults' log, and which listener (plain or TLS) it talks to.
struct Keys {
  std::string shop;
  std::string discord;
  std::string fault;
  std::string base;
};

Keys next_keys(Soak& soak) {
  const std::string stem = soak.run_key + "c" + std::to_string(++soak.call_number);
  const bool tls = soak.uniform() < 0.5;
  return {stem + "s", stem + "d", stem + "f", tls ? soak.services.https : soak.services.http};
}

// -- what one call came to ------------------------------------------------------

// When the service call under way returned (before the harness's own
// checks of it), for timing a stop against.
std::chrono::steady_clock::time_point service_returned;

template <typename T>
struct Ended {
  std::expected<T, std::string> result;  // the error's kind name
  milliseconds slept{0};
  milliseconds recorded{0};
  milliseconds bound{0};
  std::string detail{};  // the error's text, for the violation report
};

template <typename Waits>
milliseconds total_of(const Waits& waits) {
  milliseconds total{0};
  for (const auto& wait : waits) total += wait.duration;
  return total;
}

// A service error's kind for the tables: its code, and its reason when it
// has one ("bad_answer/too_many_pages").
std::string kind_name(const net::Error& error) {
  std::string name(net::error_code_name(error.code));
  if (!error.reason.empty()) name += "/" + error.reason;
  return name;
}

std::string with_failure(std::string kind, std::optional<net::FailureKind> failure) {
  if (failure) kind += " (" + std::string(net::failure_kind_name(*failure)) + ")";
  return kind;
}

// -- the paths: one driver each ------------------------------------------------

// REST: every order of a shop of 180 orders served 40 to a page (5 pages).
constexpr int ORDERS = 180;
constexpr int ORDERS_PAGE = 40;
constexpr long ORDER_PAGES = (ORDERS + ORDERS_PAGE - 1) / ORDERS_PAGE;

std::string shop_root(const Keys& keys) { return keys.base + "/shop/" + keys.shop; }

void set_up_shop(Soak& soak, const Keys& keys) {
  (void)soak.control.get(shop_root(keys) + "/_setup?orders=" + std::to_string(ORDERS) +
                         "&page_size=" + std::to_string(ORDERS_PAGE) +
                         "&returns=21&return_lines=26&rfos=12&deliveries=11");
}

Ended<std::vector<rest::ShopifyOrder>> rest_orders(Soak& soak, const Keys& keys) {
  set_up_shop(soak, keys);
  SimulatedClock clock(soak.control, {shop_root(keys) + "/_advance"});
  rest::Options options;
  options.stop = soak.stop;
  options.admin_url = shop_root(keys) + "/admin";
  options.retry = soak.retry;
  options.random = soak.random();
  rest::RestService service(shopify::Shop("soak", soak.shop_token), soak.faulty, clock, options);
  auto orders = service.orders();
  service_returned = std::chrono::steady_clock::now();
  // Each page waits at most once for the call limit, never longer than
  // (headroom + 1) calls take to leak, and at most retry.max_total_wait
  // between its attempts.
  const auto pacing = milliseconds(static_cast<long long>(
      1000.0 * (options.pacing.headroom + 1) / options.pacing.leak_per_second + 1));
  Ended<std::vector<rest::ShopifyOrder>> ended{
      .result = std::unexpected(std::string()),
      .slept = clock.slept(),
      .recorded = total_of(service.waits()),
      .bound = ORDER_PAGES * (options.retry.max_total_wait + pacing)};
  if (orders) {
    ended.result = std::move(*orders);
  } else {
    ended.result = std::unexpected(kind_name(orders.error()));
    ended.detail = orders.error().message;
  }
  return ended;
}

// GraphQL: both paths read the same shop. The number of documents a call
// sends is the number the fault-free call sent (the pages are the same).
//   - Per document the throttle makes at most throttle.max_attempts sends;
//     before each it may wait for points (at most throttle.max_wait), after
//     each throttled answer once more (at most throttle.max_wait), and each
//     send retries within retry.max_total_wait.
milliseconds graphql_bound(const graphql::Options& options, long documents) {
  return documents * options.throttle.max_attempts *
         (2 * options.throttle.max_wait + options.retry.max_total_wait);
}

graphql::Options graphql_options(Soak& soak, const Keys& keys) {
  graphql::Options options;
  options.stop = soak.stop;
  options.admin_url = shop_root(keys) + "/admin";
  options.retry = soak.retry;
  options.throttle.max_wait = 15s;
  options.random = soak.random();
  return options;
}


template <typename T, typename Read>
Ended<T> graphql_call(Soak& soak, const Keys& keys, long documents, Read read) {
  set_up_shop(soak, keys);
  SimulatedClock clock(soak.control, {shop_root(keys) + "/_advance"});
  const auto options = graphql_options(soak, keys);
  graphql::GraphqlService service(shopify::Shop("soak", soak.shop_token), soak.faulty, clock,
                                  options);
  auto value = read(service);
  service_returned = std::chrono::steady_clock::now();
  Ended<T> ended{.result = std::unexpected(std::string()),
                 .slept = clock.slept(),
                 .recorded = total_of(service.waits()),
                 .bound = graphql_bound(options, documents)};
  if (value) {
    ended.result = std::move(*value);
  } else {
    const auto& error = value.error();
    ended.result = std::unexpected(with_failure(kind_name(error), error.failure));
    std::ostringstream text;
    text << error;
    ended.detail = text.str();
  }
  return ended;
}

Ended<std::vector<graphql::ShopifyReturn>> graphql_returns(Soak& soak, const Keys& keys,
                                                          long documents) {
  // 21 returns of 26 lines: two pages of returns, and each return's lines
  // read on past their first page.
  return graphql_call<std::vector<graphql::ShopifyReturn>>(
      soak, keys, documents,
      [](graphql::GraphqlService& service) { return service.returns_for_order("1000001"); });
}

Ended<std::vector<graphql::ReverseDeliveryTracking>> graphql_tracking(Soak& soak, const Keys& keys,
                                                                     long documents) {
  // 12 reverse fulfilment orders of 11 deliveries: two pages of orders, and
  // each order's deliveries read on past their first page.
  return graphql_call<std::vector<graphql::ReverseDeliveryTracking>>(
      soak, keys, documents, [](graphql::GraphqlService& service) {
        return service.reverse_fulfillment_tracking("gid://shopify/Return/4");
      });
}

std::string discord_root(const Keys& keys) { return keys.base + "/discord/" + keys.discord; }

discord::Options discord_options(Soak& soak, const Keys& keys) {
  discord::Options options;
  options.stop = soak.stop;
  options.bot_token = std::string(DISCORD_TOKEN);
  options.api_base = discord_root(keys) + "/api/v10";
  options.cdn_base = discord_root(keys) + "/cdn";
  options.retry = soak.retry;
  options.random = soak.random();
  options.max_wait = 15s;
  options.connect_timeout = 5s;
  options.total_timeout = 20s;
  options.cache_dir = soak.work / "avatars";
  return options;
}

// Discord: one member search. A call sends at most max_throttled_attempts +
// retry.max_attempts - 1 requests (each 429 or failure uses one of either
// budget); before each, the client waits at most once each for a global
// pause, the route's bucket and its own pacing (each at most max_wait);
// backoff waits together stay within retry.max_total_wait.
milliseconds discord_bound(const discord::Options& options) {
  const long sends = options.max_throttled_attempts + options.retry.max_attempts - 1;
  return sends * 3 * options.max_wait + options.retry.max_total_wait;
}

Ended<std::optional<discord::DiscordUser>> discord_search(Soak& soak, const Keys& keys) {
  SimulatedClock clock(soak.control, {discord_root(keys) + "/advance"});
  const auto options = discord_options(soak, keys);
  discord::DiscordClient client(soak.faulty, clock, options);
  auto found = client.search_guild_member(GUILD_ID, "member00", 100, "member0042");
  service_returned = std::chrono::steady_clock::now();
  Ended<std::optional<discord::DiscordUser>> ended{.result = std::unexpected(std::string()),
                                                   .slept = clock.slept(),
                                                   .recorded = total_of(client.waits()),
                                                   .bound = discord_bound(options)};
  if (found) {
    ended.result = std::move(*found);
  } else {
    ended.result = std::unexpected(
        with_failure(kind_name(found.error()), found.error().failure));
    ended.detail = found.error().message;
  }
  return ended;
}

// An avatar download: one CDN request, never retried, no waits (bound 0).
// The cached file is removed first so that every call downloads.
struct Avatar {
  std::filesystem::path path;
  std::string bytes;
  friend bool operator==(const Avatar&, const Avatar&) = default;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Ended<Avatar> discord_avatar(Soak& soak, const Keys& keys, const discord::DiscordUser& user) {
  const auto options = discord_options(soak, keys);
  std::error_code ignored;
  std::filesystem::remove(*options.cache_dir / (user.id + ".png"), ignored);
  SimulatedClock clock(soak.control, {discord_root(keys) + "/advance"});
  discord::DiscordClient client(soak.faulty, clock, options);
  auto file = client.download_avatar(user);
  service_returned = std::chrono::steady_clock::now();
  Ended<Avatar> ended{.result = std::unexpected(std::string()),
                      .slept = clock.slept(),
                      .recorded = total_of(client.waits()),
                      .bound = 0ms};
  if (file) {
    ended.result = Avatar{*file, read_file(*file)};
  } else {
    ended.result = std::unexpected(
        with_failure(kind_name(file.error()), file.error().failure));
    ended.detail = file.error().message;
  }
  return ended;
}

// An avatar download in a process of its own, ended (SIGXFSZ) when its
// file size limit, below the image's size, is reached while it writes the
// cache file. It has connections of its own, so that the soak's stay as they
// are. True when the process was cut off that way.
bool cut_off_avatar(Soak& soak, const Keys& keys, const discord::DiscordUser& user,
                    std::size_t image_size) {
  const auto options = discord_options(soak, keys);
  std::error_code ignored;
  std::filesystem::remove(*options.cache_dir / (user.id + ".png"), ignored);
  const auto limit = std::uniform_int_distribution<rlim_t>(0, image_size - 1)(soak.engine);
  std::cout << std::flush;
  const pid_t child = ::fork();
  if (child < 0) throw HarnessError("cannot start a process for a download");
  if (child == 0) {
    int status = 3;
    if (auto transport = net::make_transport(soak.transport_options)) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit size{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
      testing::FakeClock clock;
      discord::DiscordClient client(**transport, clock, options);
      status = client.download_avatar(user) ? 0 : 4;
    }
    ::_exit(status);
  }
  int status = 0;
  pid_t ended = 0;
  for (int round = 0; round < 3000 && ended == 0; ++round) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) ::usleep(10'000);
  }
  if (ended != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    throw HarnessError("a cut-off download did not end within 30 s");
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

// -- gh: a board read through the stand-in with faulty answers in front --------

constexpr int BOARD_PAGES = 3;
constexpr int BOARD_PAGE_ITEMS = 25;
constexpr std::string_view PROJECT = "PVT_soak";

std::string included(std::string_view status_line, std::string_view headers,
                     std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

std::string board_page(int page) {
  Json nodes = Json::array();
  for (int index = page * BOARD_PAGE_ITEMS; index < (page + 1) * BOARD_PAGE_ITEMS; ++index) {
    Json value = index % 2 == 0
                     ? Json{{"text", "https://github.com/User-" + std::to_string(index) + "/"},
                            {"field", {{"name", "github_profile_url"}}}}
                     : Json{{"text", "Person " + std::to_string(index)}, {"field", {{"name", "Title"}}}};
    nodes.push_back({{"id", "PVTI_" + std::to_string(index)},
                     {"fieldValues", {{"nodes", Json::array({value})}}}});
  }
  const Json info = {{"hasNextPage", page + 1 < BOARD_PAGES},
                     {"endCursor", "Y3Vy" + std::to_string(page)}};
  return Json{{"data", {{"node", {{"items", {{"pageInfo", info}, {"nodes", nodes}}}}}}}}.dump();
}

// Which arguments pick page `page`'s answer.
Json page_match(int page) {
  if (page == 0) {
    return {{"with", {"query=query ProjectItems", "projectId=" + std::string(PROJECT)}},
            {"without", {"cursor="}}};
  }
  return {{"with",
           {"query=query ProjectItems", "projectId=" + std::string(PROJECT),
            "cursor=Y3Vy" + std::to_string(page - 1)}},
          {"without", Json::array()}};
}

// A faulty answer for page `page`, given once; its kind's name goes to `name`.
Json gh_fault(Soak& soak, int page, std::string& name) {
  Json answer = page_match(page);
  answer["times"] = 1;
  const auto kind = std::uniform_int_distribution<int>(0, 4)(soak.engine);
  switch (kind) {
    case 0:
      name = "gh 502";
      answer["exit"] = 1;
      answer["stdout"] = included("HTTP/2.0 502 Bad Gateway", "", "");
      answer["stderr"] = "gh: HTTP 502\n";
      break;
    case 1: {
      name = "gh 403 rate limit";
      const auto seconds = std::uniform_int_distribution<int>(1, 5)(soak.engine);
      answer["exit"] = 1;
      answer["stdout"] = included("HTTP/2.0 403 Forbidden",
                                  "Retry-After: " + std::to_string(seconds) + "\r\n",
                                  R"({"message":"You have exceeded a secondary rate limit."})");
      answer["stderr"] = "gh: You have exceeded a secondary rate limit. (HTTP 403)\n";
      break;
    }
    case 2:
      name = "gh not json";
      answer["exit"] = 0;
      answer["stdout"] = included("HTTP/2.0 200 OK", "", "<html><body>Unicorn!</body></html>");
      break;
    case 3: {
      name = "gh truncated json";
      const std::string body = board_page(page);
      answer["exit"] = 0;
      answer["stdout"] = included("HTTP/2.0 200 OK", "", body.substr(0, body.size() / 2));
      break;
    }
    default:
      name = "gh exit 1";
      answer["exit"] = 1;
      answer["stdout"] = "";
      answer["stderr"] = "connection reset by peer\n";
      break;
  }
  return answer;
}

// The answers for one board read: each page's good answer, with faulty
// answers given once in front of it (each further one as likely as the
// fault rate, at most four).
Json gh_scenario(Soak& soak, double fault_rate, std::vector<std::string>& fault_names) {
  Json answers = Json::array();
  for (int page = 0; page < BOARD_PAGES; ++page) {
    for (int count = 0; count < 4 && soak.uniform() < fault_rate; ++count) {
      std::string name;
      answers.push_back(gh_fault(soak, page, name));
      fault_names.push_back(std::move(name));
    }
    Json good = page_match(page);
    good["exit"] = 0;
    good["stdout"] = included("HTTP/2.0 200 OK", "", board_page(page));
    answers.push_back(std::move(good));
    fault_names.emplace_back();  // a good answer: no fault
  }
  return answers;
}

struct BoardCall {
  Ended<std::vector<gh::GithubProjectRow>> ended;
  std::vector<Json> runs{};  // the stand-in's log, one entry per run of gh
};

// The board read. Per page (gh run and its retries), the waits stay within
// retry.max_total_wait, so a call's within pages × max_total_wait.
BoardCall gh_board(Soak& soak, const Keys& keys, double fault_rate,
                std::vector<std::string>& fault_names) {
  const auto folder = soak.work / ("gh-" + keys.fault);
  std::filesystem::create_directories(folder);
  const Json scenario = {{"token", std::string(GH_TOKEN)},
                         {"log", (folder / "calls.jsonl").string()},
                         {"answers", gh_scenario(soak, fault_rate, fault_names)}};
  std::ofstream(folder / "scenario.json", std::ios::binary) << scenario.dump();

  testing::FakeClock clock;
  gh::Options options;
  options.stop = soak.stop;
  options.program = soak.fake_gh;
  options.token = std::string(GH_TOKEN);
  options.environment = {{"INTEGRATIONS_FAKE_GH_SCENARIO", (folder / "scenario.json").string()}};
  options.time_limit = 20s;
  options.retry = {.max_attempts = 5, .initial_backoff = 1s, .max_backoff = 8s, .max_total_wait = 15s};
  gh::GhService service(options, clock);
  auto rows = service.read_board(PROJECT);
  service_returned = std::chrono::steady_clock::now();

  milliseconds slept{0};
  for (const auto sleep : clock.sleeps()) slept += sleep;
  BoardCall call{.ended = {.result = std::unexpected(std::string()),
                        .slept = slept,
                        .recorded = total_of(service.waits()),
                        .bound = BOARD_PAGES * options.retry.max_total_wait},
              .runs = {}};
  if (rows) {
    call.ended.result = std::move(*rows);
  } else {
    call.ended.result = std::unexpected(kind_name(rows.error()));
    call.ended.detail = rows.error().message;
  }
  std::ifstream log(folder / "calls.jsonl", std::ios::binary);
  for (std::string line; std::getline(log, line);) call.runs.push_back(Json::parse(line, nullptr, false));
  log.close();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return call;
}

// -- judging a call ---------------------------------------------------------------

// When the call under way was asked to stop, and when it ended.
struct StopTiming {
  std::optional<std::chrono::steady_clock::time_point> stopped{};
  std::chrono::steady_clock::time_point ended{};
};
StopTiming stop_timing;

template <typename T>
void judge(Soak& soak, const std::string& path, const Ended<T>& ended, const T& baseline) {
  auto& tally = soak.tally.paths[path];
  ++tally.calls;
  const std::string where = path + " call " + std::to_string(soak.call_number);
  if (stop_timing.stopped && *stop_timing.stopped < stop_timing.ended) {
    ++soak.tally.stopped_calls;
    const auto late = stop_timing.ended - *stop_timing.stopped;
    const bool cancelled = !ended.result && ended.result.error().starts_with("cancelled");
    if (cancelled) ++soak.tally.stopped_cancelled;
    // A stop that came after the call's last exchange had ended finds only
    // the reading of that answer left: the call then ends with what the
    // answer gives, the whole result or the typed error of a bad answer.
    const auto answered = soak.faulty.last_answered();
    const bool answered_before_stop = answered && *answered <= *stop_timing.stopped;
    const bool honest =
        cancelled || (ended.result ? *ended.result == baseline : answered_before_stop);
    if (late > soak.settings.stop_bound || !honest) {
      soak.tally.violation(
          INVARIANTS[5],
          where + ": ended " +
              std::to_string(std::chrono::duration_cast<milliseconds>(late).count()) +
              " ms after the stop with " + (ended.result ? "a result" : ended.result.error()));
    }
  }
  if (ended.result) {
    if (*ended.result == baseline) {
      ++tally.complete;
    } else {
      soak.tally.violation(INVARIANTS[0], where + ": a success that is not the whole result");
    }
  } else {
    ++tally.errors[ended.result.error()];
  }
  if (ended.slept > ended.bound) {
    soak.tally.violation(INVARIANTS[1], where + ": slept " + std::to_string(ended.slept.count()) +
                                            " ms, bound " + std::to_string(ended.bound.count()) +
                                            " ms");
  }
  if (ended.slept != ended.recorded) {
    soak.tally.violation(INVARIANTS[2], where + ": slept " + std::to_string(ended.slept.count()) +
                                            " ms, recorded " +
                                            std::to_string(ended.recorded.count()) + " ms");
  }
}

std::string lower(std::string_view text) { return core::text::ascii_lower(text); }

// Checks every logged request of `key` (the fake services keep the last
// 5000 requests of all callers, so each call's are read right after it):
// the shop's token only in X-Shopify-Access-Token to the call's shop API
// paths, "Authorization: Bot ..." only to the call's Discord API paths, no
// secret header at all on anything else (the CDN, control endpoints, fault
// endpoints), and neither token's text anywhere else in a request.
long check_log(Soak& soak, const Keys& keys, const std::string& key) {
  const Json entries = soak.control.get(soak.services.http + "/log?key=" + key);
  if (!entries.is_array()) throw HarnessError("the request log is not a list");
  const std::string shop_api = "/shop/" + keys.shop + "/admin/api/";
  const std::string discord_api = "/discord/" + keys.discord + "/api/";
  const std::array<std::string, 2> secrets{soak.shop_token, std::string(DISCORD_TOKEN)};
  for (const auto& entry : entries) {
    ++soak.tally.log_entries_checked;
    const std::string path = entry.value("path", "");
    const std::string where = "request " + core::text::valid_utf8(path.substr(0, 80)) +
                              " (key " + key + ")";
    for (const auto& secret : secrets) {
      if (path.find(secret) != std::string::npos) {
        soak.tally.violation(INVARIANTS[3], where + ": a token in the path");
      }
    }
    for (const auto& field : entry.value("headers", Json::array())) {
      const std::string name = lower(field.at(0).get<std::string>());
      const std::string value = field.at(1).get<std::string>();
      const bool shop_token = name == "x-shopify-access-token";
      const bool authorization = name == "authorization";
      if (shop_token && !path.starts_with(shop_api)) {
        soak.tally.violation(INVARIANTS[3], where + ": carries X-Shopify-Access-Token");
      } else if (authorization && !(path.starts_with(discord_api) && value.starts_with("Bot "))) {
        soak.tally.violation(INVARIANTS[3], where + ": carries Authorization");
      } else if (!shop_token && !authorization) {
        for (const auto& secret : secrets) {
          if (value.find(secret) != std::string::npos) {
            soak.tally.violation(INVARIANTS[3], where + ": a token in header " + name);
          }
        }
      }
    }
  }
  return static_cast<long>(entries.size());
}

// The call's fault requests: seen in the log under the fault key, and
// checked like every other request.
void check_fault_log(Soak& soak, const Keys& keys) {
  soak.tally.fault_requests_logged += check_log(soak, keys, keys.fault);
  soak.tally.substitutes_sent += soak.faulty.substitutes_sent();
}

// The stand-in's log: its token reached it (as GH_TOKEN) on every run and
// never in an argument or its input.
void check_gh_runs(Soak& soak, const std::vector<Json>& runs) {
  for (const auto& run : runs) {
    ++soak.tally.gh_runs_checked;
    bool shown = run.is_discarded();
    if (!shown) {
      shown = run.value("input", "").find(GH_TOKEN) != std::string::npos;
      for (const auto& argument : run.value("arguments", Json::array())) {
        shown = shown || argument.get<std::string>().find(GH_TOKEN) != std::string::npos;
      }
    }
    if (shown || !run.value("token_given", false)) {
      soak.tally.violation(INVARIANTS[3], "gh call " + std::to_string(soak.call_number) +
                                              ": the token shown to gh, or not given as GH_TOKEN");
    }
  }
}

// After a download: nothing at the cache path or exactly the image, and no
// other file in the cache directory.
void check_avatar_cache(Soak& soak, const discord::DiscordUser& user, const std::string& image) {
  const auto directory = soak.work / "avatars";
  const auto target = directory / (user.id + ".png");
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(directory, code)) {
    const std::string where = "avatar call " + std::to_string(soak.call_number) + ": ";
    if (entry.path() != target) {
      soak.tally.violation(INVARIANTS[4], where + "stray file " + entry.path().filename().string());
    } else if (read_file(target) != image) {
      soak.tally.violation(INVARIANTS[4], where + "the cached file is not the image");
    }
  }
}

// After a download cut off while written: nothing at the cache path or
// exactly the image. The cut-off process's own temporary file, which no one
// will finish, is removed with whatever else it left.
void check_cut_off_cache(Soak& soak, const discord::DiscordUser& user, const std::string& image) {
  const auto directory = soak.work / "avatars";
  const auto target = directory / (user.id + ".png");
  std::error_code code;
  if (std::filesystem::exists(target, code) && read_file(target) != image) {
    soak.tally.violation(INVARIANTS[4], "avatar call " + std::to_string(soak.call_number) +
                                            ": a download cut off while written left part of "
                                            "the image at the cache path");
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory, code)) {
    std::filesystem::remove(entry.path(), code);
  }
}

// -- the run ------------------------------------------------------------------------

struct Baselines {
  std::vector<rest::ShopifyOrder> orders;
  std::vector<graphql::ShopifyReturn> returns;
  long returns_documents = 0;
  std::vector<graphql::ReverseDeliveryTracking> tracking;
  long tracking_documents = 0;
  std::optional<discord::DiscordUser> member;
  Avatar avatar;
  std::vector<gh::GithubProjectRow> board;
};

template <typename T>
T required(const Ended<T>& ended, std::string_view path) {
  if (!ended.result) {
    throw HarnessError("the fault-free " + std::string(path) + " call failed: " +
                       ended.result.error() + ": " + ended.detail);
  }
  return *ended.result;
}

// The fault-free result of each path, read once with the faults disarmed.
Baselines read_baselines(Soak& soak) {
  Baselines base;
  soak.faulty.disarm();
  const auto count = [&](auto&& call) {
    const long before = soak.faulty.requests();
    auto result = call();
    return std::pair(std::move(result), soak.faulty.requests() - before);
  };
  base.orders = required(rest_orders(soak, next_keys(soak)), "rest_orders");
  auto [returns, returns_sent] =
      count([&] { return graphql_returns(soak, next_keys(soak), 0); });
  base.returns = required(returns, "graphql_returns");
  base.returns_documents = returns_sent;
  auto [tracking, tracking_sent] =
      count([&] { return graphql_tracking(soak, next_keys(soak), 0); });
  base.tracking = required(tracking, "graphql_tracking");
  base.tracking_documents = tracking_sent;
  base.member = required(discord_search(soak, next_keys(soak)), "discord_search");
  if (!base.member || !base.member->avatar_hash) throw HarnessError("the member has no avatar");
  base.avatar = required(discord_avatar(soak, next_keys(soak), *base.member), "discord_avatar");
  std::vector<std::string> no_faults;
  base.board = required(gh_board(soak, next_keys(soak), 0.0, no_faults).ended, "gh_board");
  if (base.orders.size() != ORDERS || base.board.size() != BOARD_PAGES * BOARD_PAGE_ITEMS ||
      base.avatar.bytes.empty()) {
    throw HarnessError("a fault-free result is not what the fakes were set up to serve");
  }
  return base;
}

const std::array<std::string, 6> PATHS{"rest_orders",    "graphql_returns", "graphql_tracking",
                                       "discord_search", "discord_avatar",  "gh_board"};

// One call of the path numbered `which`, judged and checked.
void run_call(Soak& soak, const Baselines& base, std::size_t which) {
  const std::string& path = PATHS[which];
  const Keys keys = next_keys(soak);
  // One call in eight is asked to stop at a random moment of its run.
  std::stop_source source;
  std::optional<testing::StopAfter> stopper;
  stop_timing = {};
  if (soak.uniform() < 0.125) {
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, 40'000)(soak.engine));
    soak.stop = source.get_token();
    stopper.emplace(source, delay);
  } else {
    soak.stop = {};
  }
  // Ends the stopper once the call returned, and notes when that was.
  const auto call_ended = [&] {
    stop_timing.ended = service_returned;
    if (stopper) stop_timing.stopped = stopper->finish();
    soak.stop = {};
  };
  soak.faulty.arm(keys.base, keys.fault);
  switch (which) {
    case 0: {
      const auto ended = rest_orders(soak, keys);
      call_ended();
      judge(soak, path, ended, base.orders);
      check_log(soak, keys, keys.shop);
      break;
    }
    case 1: {
      const auto ended = graphql_returns(soak, keys, base.returns_documents);
      call_ended();
      judge(soak, path, ended, base.returns);
      check_log(soak, keys, keys.shop);
      break;
    }
    case 2: {
      const auto ended = graphql_tracking(soak, keys, base.tracking_documents);
      call_ended();
      judge(soak, path, ended, base.tracking);
      check_log(soak, keys, keys.shop);
      break;
    }
    case 3: {
      const auto ended = discord_search(soak, keys);
      call_ended();
      judge(soak, path, ended, base.member);
      check_log(soak, keys, keys.discord);
      break;
    }
    case 4: {
      if (soak.uniform() < soak.settings.fault_rate) {
        call_ended();  // a download cut off in a process of its own is not stopped
        if (cut_off_avatar(soak, keys, *base.member, base.avatar.bytes.size())) {
          ++soak.tally.avatar_cut_offs;
        }
        check_log(soak, keys, keys.discord);
        check_cut_off_cache(soak, *base.member, base.avatar.bytes);
        break;
      }
      const auto ended = discord_avatar(soak, keys, *base.member);
      call_ended();
      judge(soak, path, ended, base.avatar);
      check_log(soak, keys, keys.discord);
      check_avatar_cache(soak, *base.member, base.avatar.bytes);
      break;
    }
    default: {
      soak.faulty.disarm();
      std::vector<std::string> fault_names;
      const auto call = gh_board(soak, keys, soak.settings.fault_rate, fault_names);
      call_ended();
      judge(soak, path, call.ended, base.board);
      check_gh_runs(soak, call.runs);
      // The faults the stand-in actually gave, from the answers it logged.
      for (const auto& run : call.runs) {
        if (run.is_discarded() || !run.contains("answer") || !run.at("answer").is_number_unsigned())
          continue;
        const auto index = run.at("answer").get<std::size_t>();
        if (index < fault_names.size() && !fault_names[index].empty())
          ++soak.tally.gh_faults[fault_names[index]];
      }
      return;
    }
  }
  soak.faulty.disarm();
  check_fault_log(soak, keys);
}

void print_table(const Soak& soak, std::chrono::steady_clock::duration elapsed) {
  const auto& tally = soak.tally;
  std::cout << "\npath               calls  complete  typed errors\n";
  long calls = 0;
  for (const auto& name : PATHS) {
    const auto found = tally.paths.find(name);
    const PathTally empty;
    const PathTally& path = found == tally.paths.end() ? empty : found->second;
    calls += path.calls;
    std::cout << std::left << std::setw(17) << name << std::right << std::setw(7) << path.calls
              << std::setw(10) << path.complete << "  ";
    bool first = true;
    for (const auto& [kind, count] : path.errors) {
      std::cout << (first ? "" : ", ") << kind << " " << count;
      first = false;
    }
    std::cout << (first ? "-" : "") << '\n';
  }
  std::cout << "\nfaults injected on the wire:";
  long injected = 0;
  for (const auto fault : ALL_FAULTS) {
    const auto found = soak.faulty.injected().find(fault);
    const long count = found == soak.faulty.injected().end() ? 0 : found->second;
    injected += count;
    std::cout << ' ' << fault_name(fault) << ' ' << count << ';';
  }
  std::cout << " total " << injected << " of " << soak.faulty.requests() << " requests\n";
  // More can arrive than were sent: the transport sends an idempotent
  // request again by itself when a kept-alive connection is reset under it.
  std::cout << "fault requests in the server's log: " << tally.fault_requests_logged << " ("
            << tally.substitutes_sent << " sent; resets may arrive twice)\n";
  std::cout << "avatar downloads cut off while writing the cache file: " << tally.avatar_cut_offs
            << '\n';
  std::cout << "faulty gh answers given:";
  for (const auto& [name, count] : tally.gh_faults) std::cout << ' ' << name << ' ' << count << ';';
  std::cout << '\n';
  std::cout << "secret checks: " << tally.log_entries_checked << " logged requests, "
            << tally.gh_runs_checked << " gh runs\n";
  std::cout << "calls stopped part-way: " << tally.stopped_calls << " (" << tally.stopped_cancelled
            << " ended Cancelled, the rest with their whole result)\n";
  std::cout << "\ninvariant violations:\n";
  for (const auto invariant : INVARIANTS) {
    const auto found = tally.violations.find(invariant);
    std::cout << "  " << std::left << std::setw(50) << invariant << std::right
              << (found == tally.violations.end() ? 0 : found->second) << '\n';
  }
  for (const auto& detail : tally.details) std::cout << "    " << detail << '\n';
  std::cout << "\nseed " << soak.settings.seed << ", calls " << calls << ", elapsed "
            << std::fixed << std::setprecision(1)
            << std::chrono::duration<double>(elapsed).count() << " s, violations "
            << tally.violation_count() << '\n';
}

int run(int argc, char** argv) {
  const auto settings = parse_settings(argc, argv);
  if (!settings) {
    std::cerr << USAGE;
    return 2;
  }
  std::cout << "integrations_soak: seed " << settings->seed << std::endl;
  const auto started = std::chrono::steady_clock::now();

  const auto& services = testing::fake_services();
  if (!services) throw HarnessError(services.error());
  net::TransportOptions transport_options;
  transport_options.max_body_bytes = MAX_BODY_BYTES;
  const auto trusted = testing::trusting(transport_options);
  if (!trusted) throw HarnessError(trusted.error());
  auto transport = net::make_transport(*trusted);
  if (!transport) throw HarnessError("no transport: " + transport.error());
  const auto program = core::platform::running_program();
  if (!program) throw HarnessError("cannot tell where this program lies");

  Soak soak(*settings, *services, std::move(*transport));
  soak.transport_options = *trusted;
  soak.fake_gh = (program->parent_path() / "fake_gh").string();
  if (!std::filesystem::exists(soak.fake_gh)) throw HarnessError("no stand-in gh at " + soak.fake_gh);
  soak.run_key = testing::unique_key("soak");
  soak.work = std::filesystem::temp_directory_path() / ("integrations-" + soak.run_key);
  std::filesystem::create_directories(soak.work / "avatars");
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{soak.work};

  const Baselines base = read_baselines(soak);
  std::cout << "fault-free results: " << base.orders.size() << " orders, " << base.returns.size()
            << " returns (" << base.returns_documents << " documents), " << base.tracking.size()
            << " deliveries (" << base.tracking_documents << " documents), 1 member, a "
            << base.avatar.bytes.size() << "-byte avatar, " << base.board.size()
            << " board items\n";

  const auto deadline = started + settings->seconds;
  for (long calls = 0; calls < settings->calls && std::chrono::steady_clock::now() < deadline;
       ++calls) {
    run_call(soak, base,
             std::uniform_int_distribution<std::size_t>(0, PATHS.size() - 1)(soak.engine));
  }
  print_table(soak, std::chrono::steady_clock::now() - started);
  return soak.tally.violation_count() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace integrations::soak

int main(int argc, char** argv) {
  try {
    return integrations::soak::run(argc, argv);
  } catch (const integrations::soak::HarnessError& error) {
    std::cout << std::flush;
    std::cerr << "integrations_soak: cannot run: " << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "integrations_soak: " << error.what() << '\n';
    return 2;
  }
}
