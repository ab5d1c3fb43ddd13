/*
 * Runs one command of the command-line tool. It parses the arguments, answers help and version
 * itself, checks --base-url, then hands a Session to the runner for Shopify, Discord or GitHub.
 * Each runner builds its client from environment variables and the invocation's options. It wires
 * the client's wait and page reports into the Progress line and the client's stop to the run's
 * stop. It prints each record through Session::print and returns a Failure on error. run() then
 * flushes the output and picks the closing line and exit status: an interrupt first, then a failed
 * output, then the command's own failure.
 */
#include "integrations/cli/tool.hpp"

#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "integrations/cli/arguments.hpp"
#include "integrations/cli/github_writes.hpp"
#include "integrations/cli/listen.hpp"
#include "integrations/cli/records_json.hpp"
#include "integrations/discord/discord_service.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/gh_service.hpp"
#include "integrations/net/http.hpp"
#include "integrations/shopify/bulk_export.hpp"
#include "integrations/shopify/graphql_service.hpp"
#include "integrations/shopify/rest_service.hpp"
#include "integrations/shopify/shop.hpp"
#include "integrations/shopify/shop_name.hpp"

namespace integrations::cli::tool {
namespace {

using arguments::ExitCode;
using std::chrono::milliseconds;

// Starts every message written to the error stream, before the command's name.
constexpr std::string_view PROGRAM = "fenfold-integrations";

// One status line on a terminal, rewritten as a read goes on; waits are
// kept as lines of their own above it. Does nothing when not enabled.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // The destructor wipes a status line still on screen, so a Session ending on any path leaves the
  // terminal clean.
  ~Progress() { clear(); }

  // For example, pages(1, 3) shows "read 1 page, 3 records". The counts come from a client's
  // on_page report or, for the GraphQL orders reader, from the records printed so far.
  void pages(std::size_t pages, std::size_t records) {
    if (!enabled_) return;
    status_ = "read " + std::to_string(pages) + (pages == 1 ? " page, " : " pages, ") +
              std::to_string(records) + (records == 1 ? " record" : " records");
    show();
  }
  void request(std::string_view what) {
    if (!enabled_) return;
    status_ = std::string(what);
    show();
  }
  // "\r\x1b[K" returns to the start of the line and erases it, so the wait text replaces the
  // status line. Its line feed keeps the wait text on screen, and the status is drawn again
  // beneath it. For example, 1500 ms prints "waiting 1.5 s: ..." and the reason.
  void wait(milliseconds duration, std::string_view why) {
    if (!enabled_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(duration.count()) / 1000.0);
    err_ << "\r\x1b[K"
         << "waiting " << seconds << " s: " << why << '\n';
    show();
  }
  // Runners call this before writing records or warnings, so nothing lands on the end of the
  // status line.
  void clear() {
    if (!enabled_ || !shown_) return;
    err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  void show() {
    // No line feed is written, so the next show or clear overwrites this same line.
    err_ << "\r\x1b[K" << status_ << std::flush;
    shown_ = true;
  }

  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
  std::string status_;
};

// A command's failing outcome: the exit status run() returns and the message it prints after the
// command's name.
struct Failure {
  ExitCode code = ExitCode::Failure;
  std::string message;
};

// What a stopped command still has to say after "interrupted" (a bulk
// operation's cancel), empty when nothing.
std::string interrupt_note(const net::Error& error) {
  // Only a Cancelled error gives a note, its own message. Any other code gives the empty note,
  // which run() leaves out.
  return error.code == net::ErrorCode::Cancelled ? error.message : std::string();
}

// Everything a command needs, set up once per run.
struct Session {
  // These are references: the Session lives inside run() and must not outlive context or the
  // parsed invocation.
  Context& context;
  const arguments::Invocation& invocation;
  net::Clock& clock;
  // Progress cannot be copied, so the Session is built in place with designated initialisers.
  Progress progress;
  // Made on first use by open_transport, so commands that never use HTTP, such as the GitHub ones
  // through gh, never set one up.
  std::unique_ptr<net::Transport> transport{};
  // Asked to stop by the caller (linked to context.stop) or by a failed
  // write of the output: a read that streams its records ends either way.
  std::stop_source stop_source{};
  // Records written so far, and why the output failed, once it has.
  std::size_t printed = 0;
  std::optional<std::string> output_failure{};
  // What to add after "interrupted" when a stop ended the command.
  std::string interrupt_note{};

  // For example "shopify orders". It reads invocation.command, which run() has checked is set
  // before any Session is made.
  [[nodiscard]] std::string command_name() const {
    return std::string(invocation.command->service) + " " + std::string(invocation.command->name);
  }
  [[nodiscard]] std::stop_token stop() const { return stop_source.get_token(); }
  // Once the output has failed, later records are dropped without a word. printed counts only
  // records whose write left the stream good.
  void print(const records_json::Json& record) {
    if (output_failure) return;
    records_json::write_record(context.out, record, invocation.pretty);
    if (context.out.good()) {
      ++printed;
      return;
    }
    note_output_failure();
  }
  // The output cannot take more (a pipe whose reader has gone, a full disk):
  // nothing more is read, and the command ends saying so.
  void note_output_failure() {
    if (output_failure) return;
    // errno is read at once, before another call can change it. A zero errno gives the general
    // message instead.
    const int error = errno;
    output_failure = error != 0 ? std::generic_category().message(error) : "the write failed";
    // Stopping the session's own source ends readers that hold session.stop(), such as those built
    // with graphql_options. run() then reports the output failure, not an interrupt, because
    // context.stop is untouched.
    stop_source.request_stop();
  }
  // A variable set to the empty string counts as unset. With no environment function, every
  // variable is unset.
  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const {
    auto value = context.environment ? context.environment(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  // The transport is made at most once per Session and shared by later calls.
  // context.make_transport lets the caller supply one; otherwise a default one is built. A failure
  // keeps nothing, so a later call tries again.
  [[nodiscard]] std::expected<net::Transport*, Failure> open_transport() {
    if (!transport) {
      auto made = context.make_transport ? context.make_transport()
                                         : net::make_transport(net::TransportOptions{});
      if (!made) {
        return std::unexpected(Failure{ExitCode::Transport, "cannot set up HTTP: " + made.error()});
      }
      transport = std::move(*made);
    }
    return transport.get();
  }
};

// A service's message without the full stop and white space it may end
// with, so that advice can follow it after a colon.
std::string without_full_stop(std::string message) {
  // For example, "Not Found. \n" becomes "Not Found". A message made only of these characters
  // becomes empty.
  while (message.ends_with('.') || message.ends_with(' ') || message.ends_with('\n')) {
    message.pop_back();
  }
  return message;
}

// The one mapping of the services' error codes to the tool's exit statuses.
ExitCode exit_code_of(net::ErrorCode code) {
  using net::ErrorCode;
  // Codes in the last group give the general Failure status, as does any code not named in the
  // switch.
  switch (code) {
    case ErrorCode::InvalidArgument:
      return ExitCode::Usage;
    case ErrorCode::Unauthorized:
    case ErrorCode::Forbidden:
      return ExitCode::Unauthorized;
    case ErrorCode::NotFound:
      return ExitCode::NotFound;
    case ErrorCode::Throttled:
      return ExitCode::RateLimited;
    case ErrorCode::Unavailable:
    case ErrorCode::Transport:
      return ExitCode::Transport;
    case ErrorCode::OutcomeUnknown:
      return ExitCode::OutcomeUnknown;
    case ErrorCode::Conflict:
    case ErrorCode::Rejected:
    case ErrorCode::BadAnswer:
    case ErrorCode::Cancelled:
    case ErrorCode::LocalFailure:
      break;
  }
  return ExitCode::Failure;
}

// A service's error as the tool's failure: its message, then the advice
// for it when there is one.
Failure failure_of(const net::Error& error, std::string_view advice) {
  std::string message = error.message;
  // For example, "Forbidden." with advice "check X" becomes "Forbidden: check X". With no advice
  // the message is kept as it came, full stop included.
  if (!advice.empty()) message = without_full_stop(std::move(message)) + ": " + std::string(advice);
  return Failure{exit_code_of(error.code), std::move(message)};
}

// "the shop's answer was HTTP 429; then trying again" and the like.
std::string retry_text(std::string_view who, const net::Wait& wait) {
  // wait.detail is put in as it comes, for example "HTTP 429".
  return std::string(who) + "'s answer was " + wait.detail + "; then trying again";
}

std::string trimmed_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// --- Shopify -----------------------------------------------------------------

std::string_view shopify_advice(const net::Error& error) {
  namespace reasons = shopify::rest_service::reasons;
  // Reasons are checked before codes, so a known reason's advice wins over the advice for its
  // error code.
  if (error.reason == reasons::MISSING_SCOPE) return "give the app's token the read_orders scope";
  if (error.reason == reasons::SHOP_FROZEN) return "the shop's payment is overdue";
  if (error.reason == reasons::LOCKED) return "the shop is locked; ask its owner";
  switch (error.code) {
    case net::ErrorCode::Unauthorized:
    case net::ErrorCode::Forbidden:
      return "check SHOPIFY_SHOP and SHOPIFY_ACCESS_TOKEN";
    case net::ErrorCode::Throttled:
      return "the shop's rate limit outlasted the wait budget; try again later";
    case net::ErrorCode::Unavailable:
    case net::ErrorCode::Transport:
      return "check the network (and --base-url), then try again";
    default:
      return "";
  }
}

struct ShopSetup {
  shopify::Shop shop;
  shopify::rest_service::Options options;
};

// The checks run in order: SHOPIFY_SHOP is set, it reads as a shop name, then SHOPIFY_ACCESS_TOKEN
// is set. The first that fails decides the failure, and an empty variable counts as unset. Nothing
// is sent before all three pass.
std::expected<ShopSetup, Failure> shop_setup(Session& session) {
  const auto name = session.variable("SHOPIFY_SHOP");
  if (!name) {
    return std::unexpected(Failure{ExitCode::Unauthorized,
                                   "SHOPIFY_SHOP is not set: set it to the shop's name (the NAME "
                                   "of NAME.myshopify.com)"});
  }
  // The name becomes the host the token is sent to: only a shop's name is
  // taken, before anything is sent.
  const auto shop_name = shopify::shop_name::read_shop_name(*name);
  if (!shop_name) {
    return std::unexpected(Failure{ExitCode::Usage, "SHOPIFY_SHOP: " + shop_name.error()});
  }
  const auto token = session.variable("SHOPIFY_ACCESS_TOKEN");
  if (!token) {
    return std::unexpected(Failure{ExitCode::Unauthorized,
                                   "SHOPIFY_ACCESS_TOKEN is not set: set it to the shop's Admin "
                                   "API access token"});
  }
  ShopSetup setup{shopify::Shop(*shop_name, *token), {}};
  if (session.invocation.max_wait)
    setup.options.retry.max_total_wait = *session.invocation.max_wait;
  if (session.invocation.base_url) {
    setup.options.admin_url = trimmed_base(*session.invocation.base_url) + "/admin";
  }
  // A "call_limit" wait shows the service's own detail; any other wait reads as a retry after the
  // shop's answer. The lambdas hold session by reference, so the service must not outlive it.
  setup.options.on_wait = [&session](const net::Wait& wait) {
    session.progress.wait(wait.duration,
                          wait.reason == "call_limit" ? wait.detail : retry_text("the shop", wait));
  };
  // The REST reads take the caller's stop token itself.
  setup.options.stop = session.context.stop;
  setup.options.on_page = [&session](std::size_t pages, std::size_t items) {
    session.progress.pages(pages, items);
  };
  return setup;
}

// Warnings are printed before the result is checked, so they appear even when the read failed,
// each after the status line is cleared. Records are printed only once the whole list has been
// read.
template <typename Items>
std::expected<void, Failure> shopify_result(Session& session,
                                            const shopify::rest_service::RestService& service,
                                            Items&& items) {
  for (const auto& warning : service.warnings()) {
    session.progress.clear();
    session.context.err << PROGRAM << ": warning: " << warning << '\n';
  }
  if (!items) return std::unexpected(failure_of(items.error(), shopify_advice(items.error())));
  session.progress.clear();
  for (const auto& item : *items) session.print(records_json::to_json(item));
  return {};
}

std::expected<void, Failure> run_shopify_graphql(Session& session, const shopify::Shop& shop,
                                                 net::Transport& transport, std::string_view name,
                                                 const std::string& id) {
  // Serves the commands other than orders, tagged and fulfillments: "returns" reads one order's
  // returns, and any other name reads reverse-fulfilment tracking for the id.
  shopify::graphql_service::Options options;
  if (session.invocation.base_url) {
    options.admin_url = trimmed_base(*session.invocation.base_url) + "/admin";
  }
  if (session.invocation.max_wait) {
    options.retry.max_total_wait = *session.invocation.max_wait;
    options.throttle.max_wait = *session.invocation.max_wait;
  }
  options.stop = session.context.stop;
  options.on_wait = [&session](const net::Wait& wait) {
    std::string why;
    // Waits for query-cost points and for throttling get their own words; any other wait is a
    // retry.
    if (wait.reason == "not_enough_points") {
      why = "the shop's query-cost points are too few for the next query";
    } else if (wait.reason == "throttled") {
      why = "the shop throttled the query; then trying again";
    } else {
      why = retry_text("the shop", wait);
    }
    session.progress.wait(wait.duration, why);
  };
  shopify::graphql_service::GraphqlService service(shop, transport, session.clock,
                                                   std::move(options));
  const auto fail = [](const net::Error& error) {
    return failure_of(error, shopify_advice(error));
  };
  if (name == "returns") {
    const auto returns = service.returns_for_order(id);
    if (!returns) return std::unexpected(fail(returns.error()));
    session.progress.clear();
    for (const auto& item : *returns) session.print(records_json::to_json(item));
    return {};
  }
  const auto tracking = service.reverse_fulfillment_tracking(id);
  if (!tracking) return std::unexpected(fail(tracking.error()));
  session.progress.clear();
  for (const auto& item : *tracking) session.print(records_json::to_json(item));
  return {};
}

// The GraphQL service's options for the tool: base URL, wait budget, stop
// and wait reports, as for the returns commands.
shopify::graphql_service::Options graphql_options(Session& session) {
  // stop is the session's own token, so an interrupt or a failed output write ends the read.
  shopify::graphql_service::Options options;
  if (session.invocation.base_url) {
    options.admin_url = trimmed_base(*session.invocation.base_url) + "/admin";
  }
  // --max-wait bounds both the total retry wait and the longest single throttle wait.
  if (session.invocation.max_wait) {
    options.retry.max_total_wait = *session.invocation.max_wait;
    options.throttle.max_wait = *session.invocation.max_wait;
  }
  options.stop = session.stop();
  options.on_wait = [&session](const net::Wait& wait) {
    session.progress.wait(wait.duration,
                          wait.reason == "not_enough_points"
                              ? "the shop's query-cost points are too few for the next query"
                          : wait.reason == "throttled"
                              ? "the shop throttled the query; then trying again"
                              : retry_text("the shop", wait));
  };
  return options;
}

// shopify orders|tagged|fulfillments over GraphQL (--api graphql), and
// shopify orders --bulk: the same records as over REST.
std::expected<void, Failure> run_shopify_orders_graphql(Session& session, const shopify::Shop& shop,
                                                        net::Transport& transport) {
  const std::string_view name = session.invocation.command->name;
  const auto& operands = session.invocation.operands;
  const auto& options = session.invocation.options;
  const auto customer = options.find("customer");
  const auto fail = [](const net::Error& error) {
    return std::unexpected(failure_of(error, shopify_advice(error)));
  };
  // For example, "shopify tagged --api graphql --max-pages 2" and "shopify orders --bulk
  // --max-pages 2" are both usage errors.
  if (session.invocation.options.contains("max-pages") &&
      (session.invocation.flags.contains("bulk") || name != "orders")) {
    return std::unexpected(
        Failure{ExitCode::Usage, "--max-pages applies to shopify orders --api graphql"});
  }
  if (session.invocation.flags.contains("bulk")) {
    // bulk.max_run is set only when --max-wait was given; otherwise the exporter keeps its own
    // value.
    shopify::bulk_export::BulkOptions bulk;
    // --max-wait also bounds how long the operation is followed.
    if (session.invocation.max_wait) bulk.max_run = *session.invocation.max_wait;
    bulk.on_warning = [&session](const std::string& warning) {
      session.progress.clear();
      session.context.err << PROGRAM << ": warning: " << warning << '\n';
    };
    bulk.on_status = [&session](const shopify::bulk_export::BulkOperation& operation) {
      session.progress.request("bulk operation " + operation.status + ", " +
                               std::to_string(operation.object_count) + " objects");
    };
    shopify::bulk_export::BulkExport exporter(shop, transport, session.clock,
                                              graphql_options(session), std::move(bulk));
    // first makes the status line clear only once, at the first order, so the bulk operation's
    // status stays shown until records arrive.
    bool first = true;
    const auto read = exporter.orders(
        customer == options.end() ? std::nullopt : std::optional<std::string>(customer->second),
        [&](shopify::http_client::ShopifyOrder&& order) {
          if (first) session.progress.clear();
          first = false;
          session.print(records_json::to_json(order));
        });
    // The checks run in order: run-time limit, failed bulk operation, failed file download, each
    // with its own advice. Any other error takes shopify_advice, and a Cancelled one also leaves
    // its message as the interrupt note.
    if (!read) {
      if (read.error().reason == shopify::bulk_export::reasons::MAX_RUN) {
        return std::unexpected(failure_of(read.error(), "raise --max-wait to wait longer"));
      }
      // A Forbidden bulk failure falls through to the general advice, which names the shop and
      // token variables.
      if (read.error().reason == shopify::bulk_export::reasons::BULK_FAILED &&
          read.error().code != net::ErrorCode::Forbidden) {
        // The message names the operation's error code; the network is fine.
        return std::unexpected(failure_of(read.error(), "run the export again later"));
      }
      if (read.error().reason == shopify::bulk_export::reasons::STORAGE &&
          read.error().code != net::ErrorCode::BadAnswer) {
        // The file's address came from the shop; no token goes there.
        return std::unexpected(failure_of(
            read.error(), "the file's address came from the shop and the shop's token is not "
                          "sent there; run the export again for a fresh address"));
      }
      session.interrupt_note = interrupt_note(read.error());
      return fail(read.error());
    }
    session.progress.clear();
    return {};
  }
  shopify::graphql_service::Options service_options = graphql_options(session);
  if (const auto pages = options.find("max-pages"); pages != options.end()) {
    const std::string& value = pages->second;
    // At most nine digits keeps the value below 10^9, so std::stoul can neither overflow nor
    // throw. For example, "0", "-1", "1e3" and "1234567890" are all usage errors.
    const bool digits = !value.empty() && value.size() <= 9 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(value) == 0) {
      return std::unexpected(
          Failure{ExitCode::Usage, "--max-pages takes a whole number from 1, not " + value});
    }
    service_options.max_pages = std::stoul(value);
  }

  shopify::graphql_service::GraphqlService service(shop, transport, session.clock,
                                                   std::move(service_options));
  const auto print_all = [&](auto&& items) -> std::expected<void, Failure> {
    if (!items) return fail(items.error());
    session.progress.clear();
    for (const auto& item : *items) session.print(records_json::to_json(item));
    return {};
  };
  if (name == "orders") {
    // Each page is printed as it is read: memory stays flat at any size.
    std::size_t pages = 0;
    // Each page is moved in, printed and dropped. The status line then shows the pages read and
    // the records printed so far.
    const auto print_page = [&](std::vector<shopify::http_client::ShopifyOrder>&& page) {
      session.progress.clear();
      for (const auto& order : page) session.print(records_json::to_json(order));
      session.progress.pages(++pages, session.printed);
    };
    // With --customer, only that customer's orders are read.
    const auto read = customer != options.end()
                          ? service.each_customer_order_page(customer->second, print_page)
                          : service.each_order_page(print_page);
    if (!read) return fail(read.error());
    session.progress.clear();
    return {};
  }
  if (name == "tagged") return print_all(service.orders_by_tag(operands[0]));
  return print_all(service.fulfillments_for_order(operands[0]));
}

// The shop setup and the transport come before the --api and --bulk checks, so a missing
// credential is reported before a bad option value. REST is the default; --bulk or --api graphql
// go to the GraphQL reader.
std::expected<void, Failure> run_shopify(Session& session) {
  auto setup = shop_setup(session);
  if (!setup) return std::unexpected(setup.error());
  auto transport = session.open_transport();
  if (!transport) return std::unexpected(transport.error());
  shopify::rest_service::RestService service(setup->shop, **transport, session.clock,
                                             std::move(setup->options));
  const std::string_view name = session.invocation.command->name;
  const auto& operands = session.invocation.operands;
  session.progress.request("reading from the shop");
  const auto& options = session.invocation.options;
  const auto api = options.find("api");
  // Only "rest" or "graphql" is accepted, or no --api at all.
  if (api != options.end() && api->second != "rest" && api->second != "graphql") {
    return std::unexpected(
        Failure{ExitCode::Usage, "--api takes rest or graphql, not " + api->second});
  }
  if (session.invocation.flags.contains("bulk") && api != options.end() && api->second == "rest") {
    return std::unexpected(
        Failure{ExitCode::Usage, "--bulk runs a GraphQL bulk operation: leave out --api rest"});
  }
  if (session.invocation.flags.contains("bulk") ||
      (api != options.end() && api->second == "graphql")) {
    return run_shopify_orders_graphql(session, setup->shop, **transport);
  }
  if (name == "orders") {
    const auto customer = session.invocation.options.find("customer");
    if (customer != session.invocation.options.end()) {
      return shopify_result(session, service, service.orders_for_customer(customer->second));
    }
    return shopify_result(session, service, service.orders());
  }
  if (name == "tagged") return shopify_result(session, service, service.orders_by_tag(operands[0]));
  if (name == "fulfillments") {
    return shopify_result(session, service, service.fulfillments_for_order(operands[0]));
  }
  // Names other than orders, tagged and fulfillments are served over GraphQL.
  return run_shopify_graphql(session, setup->shop, **transport, name, operands[0]);
}

// --- Discord -----------------------------------------------------------------

Failure discord_failure(const net::Error& error) {
  // Advice is chosen only when the error has no reason; any error with a reason keeps the
  // service's message alone.
  std::string_view advice;
  if (error.reason.empty()) {
    switch (error.code) {
      case net::ErrorCode::Unauthorized:
        advice = "check DISCORD_BOT_TOKEN";
        break;
      case net::ErrorCode::Forbidden:
        advice = "the bot lacks access (is it a member of the guild, with the members intent?)";
        break;
      case net::ErrorCode::Throttled:
        advice = "Discord's rate limit outlasted the wait budget; try again later";
        break;
      case net::ErrorCode::Unavailable:
      case net::ErrorCode::Transport:
        advice = "check the network (and --base-url), then try again";
        break;
      default:
        break;
    }
  }
  // The message is kept whole, full stop included, and the advice follows after ": ".
  Failure made = failure_of(error, {});
  if (!advice.empty()) made.message += ": " + std::string(advice);
  return made;
}

std::expected<void, Failure> run_discord(Session& session) {
  const auto token = session.variable("DISCORD_BOT_TOKEN");
  if (!token) {
    return std::unexpected(
        Failure{ExitCode::Unauthorized, "DISCORD_BOT_TOKEN is not set: set it to the bot's token"});
  }
  auto transport = session.open_transport();
  if (!transport) return std::unexpected(transport.error());
  discord::discord_service::Options options;
  options.bot_token = *token;
  if (session.invocation.max_wait) {
    options.max_wait = *session.invocation.max_wait;
    options.retry.max_total_wait = *session.invocation.max_wait;
  }
  if (session.invocation.base_url) {
    const std::string base = trimmed_base(*session.invocation.base_url);
    options.api_base = base + "/api/v10";
    options.cdn_base = base + "/cdn";
  }
  options.on_wait = [&session](const net::Wait& wait) {
    session.progress.wait(wait.duration, wait.reason + " for " + wait.detail);
  };
  options.stop = session.context.stop;
  discord::discord_service::DiscordClient client(**transport, session.clock, std::move(options));
  const std::string_view name = session.invocation.command->name;
  const auto& operands = session.invocation.operands;
  session.progress.request("asking Discord");
  if (name == "user") {
    const auto user = client.get_user(operands[0]);
    if (!user) return std::unexpected(discord_failure(user.error()));
    session.progress.clear();
    session.print(records_json::to_json(*user));
    return {};
  }
  if (name == "find") {
    // An error means the search failed. An empty optional means no member matched, which becomes
    // NotFound (exit 4).
    const auto found = client.search_guild_member(
        operands[0], operands[1], discord::discord_service::MAX_SEARCH_LIMIT, operands[1]);
    if (!found) return std::unexpected(discord_failure(found.error()));
    if (!*found) {
      return std::unexpected(Failure{
          ExitCode::NotFound, "no member of guild " + operands[0] + " is called " + operands[1]});
    }
    session.progress.clear();
    session.print(records_json::to_json(**found));
    return {};
  }
  if (name == "avatar") {
    // Only the id and the hash are given, and username stays empty. The printed record holds
    // user_id, avatar_hash and path.
    const discord::user_client::DiscordUser user{
        .id = operands[0], .username = {}, .avatar_hash = operands[1]};
    const auto path = client.download_avatar(user);
    if (!path) return std::unexpected(discord_failure(path.error()));
    session.progress.clear();
    records_json::Json record = records_json::Json::object();
    record["user_id"] = user.id;
    record["avatar_hash"] = operands[1];
    // The path's UTF-8 text is copied byte for byte into a std::string for the JSON value.
    const std::u8string text = path->u8string();
    record["path"] = std::string(text.begin(), text.end());
    session.print(record);
    return {};
  }
  // Reached for a discord command name not handled above.
  return std::unexpected(Failure{ExitCode::Usage, "unknown command discord " + std::string(name)});
}

// --- GitHub ------------------------------------------------------------------

// The GitHub host gh talks to when it is not github.com (GH_HOST names
// another one: a GitHub Enterprise host); absent for github.com.
std::optional<std::string> enterprise_host(const Session& session) {
  // The name is compared after lowering ASCII letters, so "GitHub.com" also counts as github.com.
  // The returned host keeps its own spelling.
  auto host = session.variable("GH_HOST");
  if (!host) return std::nullopt;
  std::string lowered = *host;
  for (auto& character : lowered) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  if (lowered == "github.com") return std::nullopt;
  return host;
}

// The variable gh takes its token from for the host, when one is set.
std::optional<std::string_view> token_variable(const Session& session, bool enterprise) {
  // The first name in the pair that is set and not empty is returned, GH_TOKEN before
  // GITHUB_TOKEN. It only points the advice at the variable in use.
  const std::array<std::string_view, 2> names =
      enterprise ? std::array<std::string_view, 2>{"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"}
                 : std::array<std::string_view, 2>{"GH_TOKEN", "GITHUB_TOKEN"};
  for (const auto name : names) {
    if (session.variable(name)) return name;
  }
  return std::nullopt;
}

Failure github_failure(const Session& session, const net::Error& error) {
  std::string message = without_full_stop(error.message);
  // A write gh may have sent without an answer: trying again blindly could
  // carry it out twice.
  if (error.code == net::ErrorCode::OutcomeUnknown) {
    // OutcomeUnknown is handled first and gets its own wording and status, whatever the host.
    return Failure{ExitCode::OutcomeUnknown,
                   "unknown outcome: check before retrying (" + message + ")"};
  }
  // The host and token variable are looked up only to shape the advice below.
  const auto host = enterprise_host(session);
  const auto from_variable = token_variable(session, host.has_value());
  switch (error.code) {
    case net::ErrorCode::Unauthorized:
      if (host) {
        // gh 2.23 sends GH_TOKEN to github.com only, and `gh auth login`
        // takes no host with a port: the enterprise variable is the way.
        message = "not logged in to gh for " + *host + " or the token was refused (" + message +
                  "): set GH_ENTERPRISE_TOKEN to a token for " + *host +
                  " (or run `gh auth login --hostname " + *host + "`)";
      } else {
        message =
            "not logged in to gh or the token was refused (" + message + "): run `gh auth login`";
      }
      break;
    case net::ErrorCode::Forbidden:
      // needed_scope gives an exact refresh command, for example "gh auth refresh -h HOST -s
      // project" on an enterprise host, plus the token variable when one is set.
      if (!error.needed_scope.empty()) {
        message += ": run `gh auth refresh " + (host ? "-h " + *host + " " : std::string()) +
                   "-s " + error.needed_scope + "`";
        if (from_variable) {
          message += ", or give the token in " + std::string(*from_variable) + " that scope";
        }
      } else {
        message += ": the account lacks access (for boards, `gh auth refresh -s project`)";
      }
      break;
    case net::ErrorCode::Throttled:
      message += ": GitHub's rate limit outlasted the wait budget; try again later";
      break;
    case net::ErrorCode::Unavailable:
    case net::ErrorCode::Transport:
      message += ": check the network and `gh auth status`, then try again";
      break;
    default:
      break;
  }
  // Apart from OutcomeUnknown above, the exit status comes from exit_code_of.
  return Failure{exit_code_of(error.code), std::move(message)};
}

// The service that runs gh for the tool.
std::expected<github::gh_service::GhService, Failure> github_service(Session& session) {
  // gh is looked for each time a service is made. When it is missing the exit status is the
  // general Failure (1).
  const auto gh = github::gh_cli_client::find_gh();
  if (!gh) {
    return std::unexpected(Failure{ExitCode::Failure,
                                   "gh is not installed or not on PATH: install GitHub's gh tool, "
                                   "then run `gh auth login`"});
  }
  github::gh_service::Options options;
  const std::u8string program = gh->u8string();
  // gh is run from the UTF-8 text of the path find_gh returned.
  options.program = std::string(program.begin(), program.end());
  if (session.invocation.max_wait) options.retry.max_total_wait = *session.invocation.max_wait;
  options.stop = session.context.stop;
  options.on_wait = [&session](const net::Wait& wait) {
    session.progress.wait(wait.duration, "GitHub: " + wait.reason);
  };
  options.on_page = [&session](std::size_t pages, std::size_t items) {
    session.progress.pages(pages, items);
  };
  return github::gh_service::GhService(std::move(options), session.clock);
}

// The commands on FENfold's records; gh is looked for only when a request
// is to be sent (not for a dry run).
std::expected<void, Failure> run_github_writes(Session& session) {
  // Made on the first call to io.service and kept for later calls in the same run. Its failure is
  // passed on as github_writes' own Failure type.
  std::optional<github::gh_service::GhService> service;
  // Input is context.in when the caller gave one, else standard input.
  github_writes::Io io{
      .out = session.context.out,
      .in = session.context.in ? *session.context.in : std::cin,
      .pretty = session.invocation.pretty,
      .service = [&]() -> std::expected<github::gh_service::GhService*, github_writes::Failure> {
        if (!service) {
          auto made = github_service(session);
          if (!made)
            return std::unexpected(github_writes::Failure{made.error().code, made.error().message});
          service.emplace(std::move(*made));
        }
        return &*service;
      },
      .service_failure =
          [&session](const net::Error& error) {
            Failure failure = github_failure(session, error);
            return github_writes::Failure{failure.code, std::move(failure.message)};
          },
  };
  auto done = github_writes::run(session.invocation, io);
  if (!done) return std::unexpected(Failure{done.error().code, std::move(done.error().message)});
  return {};
}

std::expected<void, Failure> run_github(Session& session) {
  // --base-url is refused for every GitHub command, writes included, before gh is looked for.
  if (session.invocation.base_url) {
    return std::unexpected(Failure{ExitCode::Usage,
                                   "--base-url does not apply to github: gh chooses its host "
                                   "(GH_HOST)"});
  }
  // github_writes::handles picks the commands it runs; the rest are the reads below.
  if (github_writes::handles(*session.invocation.command)) return run_github_writes(session);
  auto made = github_service(session);
  if (!made) return std::unexpected(made.error());
  github::gh_service::GhService& service = *made;
  const std::string_view name = session.invocation.command->name;
  const auto& operands = session.invocation.operands;
  session.progress.request("asking GitHub through gh");
  if (name == "board") {
    const auto rows = service.read_board(operands[0]);
    if (!rows) return std::unexpected(github_failure(session, rows.error()));
    session.progress.clear();
    for (const auto& row : *rows) session.print(records_json::to_json(row));
    return {};
  }
  if (name == "recipients") {
    const auto mapped = service.read_recipients(operands[0]);
    if (!mapped) return std::unexpected(github_failure(session, mapped.error()));
    session.progress.clear();
    // Warnings go to the error stream after the status line is cleared and before any record is
    // printed.
    for (const auto& warning : mapped->warnings) {
      session.context.err << PROGRAM << ": warning: item " << warning.item_id << ": "
                          << warning.message << '\n';
    }
    for (const auto& record : mapped->recipients) session.print(records_json::to_json(record));
    return {};
  }
  if (name == "field-id") {
    const auto id = service.field_id(operands[0], operands[1]);
    if (!id) return std::unexpected(github_failure(session, id.error()));
    // An empty optional means the board has no such field, which becomes NotFound.
    if (!*id) {
      return std::unexpected(
          Failure{ExitCode::NotFound, "the board has no field called " + operands[1]});
    }
    session.progress.clear();
    records_json::Json record = records_json::Json::object();
    record["name"] = operands[1];
    record["id"] = **id;
    session.print(record);
    return {};
  }
  // comments OWNER/REPO ISSUE
  const auto slash = operands[0].find('/');
  // The repository needs exactly one slash with text on both sides. "o/r" passes; "/r", "o/",
  // "o/r/x" and "or" are usage errors.
  if (slash == std::string::npos || slash == 0 || slash + 1 == operands[0].size() ||
      operands[0].find('/', slash + 1) != std::string::npos) {
    return std::unexpected(
        Failure{ExitCode::Usage, "the repository must be written OWNER/REPO, not " + operands[0]});
  }
  std::uint64_t number = 0;
  const std::string& issue = operands[1];
  // Twelve digits at most always fit in 64 bits, so std::stoull cannot throw. "", "0" and "+7" are
  // refused.
  const bool digits = !issue.empty() && issue.size() <= 12 &&
                      issue.find_first_not_of("0123456789") == std::string::npos;
  if (digits) number = std::stoull(issue);
  if (!digits || number == 0) {
    return std::unexpected(
        Failure{ExitCode::Usage, "the issue must be a positive number, not " + issue});
  }
  const github::gh_service::Repository repository{operands[0].substr(0, slash),
                                                  operands[0].substr(slash + 1)};
  const auto thread = service.read_issue(repository, number);
  if (!thread) return std::unexpected(github_failure(session, thread.error()));
  session.progress.clear();
  for (const auto& note : thread->notes) session.print(records_json::to_json(note));
  return {};
}

}  // namespace

bool base_url_allowed(std::string_view url) {
  std::string_view rest;
  bool secure = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
    secure = true;
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.find_first_of("?#@ \t\r\n\\") != std::string_view::npos) return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return false;
  // Any https host is allowed; the local-host check applies to http only.
  if (secure) return true;
  std::string_view host = authority;
  // For bracketed IPv6, only a port may follow "]", so "[::1]x" is refused. host keeps its
  // brackets so it compares equal to "[::1]".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // A port is cut at the first colon, so "localhost:8080" becomes "localhost".
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

int run(std::span<const std::string_view> args, Context& context) {
  // listen does its own argument handling and is checked before the command-table parser.
  if (listen::is_listen(args)) return listen::run(args, context);
  const auto invocation = arguments::parse(args);
  if (!invocation) {
    context.err << PROGRAM << ": " << invocation.error().message << '\n';
    return static_cast<int>(ExitCode::Usage);
  }
  // With both --version and --help, help wins.
  if (invocation->version && !invocation->help) {
    context.out << PROGRAM << ' ' << arguments::version() << '\n';
    return static_cast<int>(ExitCode::Ok);
  }
  // Help is also the answer when no command was named. It is the command's usage and summary, the
  // named service's help, or the tool's own help, always with exit 0.
  if (invocation->help || invocation->command == nullptr) {
    if (invocation->command) {
      context.out << arguments::command_help(*invocation->command) << "\n  "
                  << invocation->command->summary << '\n';
    } else if (invocation->help_service) {
      context.out << arguments::service_help(*invocation->help_service);
    } else {
      context.out << arguments::help_text();
    }
    return static_cast<int>(ExitCode::Ok);
  }
  // This check runs before any Session exists, so a refused URL never reaches a service.
  if (invocation->base_url && !base_url_allowed(*invocation->base_url)) {
    context.err << PROGRAM
                << ": --base-url must be an https URL, or an http URL to this machine "
                   "(127.0.0.1, [::1], localhost), without a query\n";
    return static_cast<int>(ExitCode::Usage);
  }

  // A caller-supplied clock replaces the system clock for all waits.
  net::Clock& clock = context.clock ? *context.clock : net::system_clock();
  Session session{.context = context,
                  .invocation = *invocation,
                  .clock = clock,
                  .progress = Progress(context.err, context.progress)};
  // While link lives, a stop on context.stop also stops the session's source. It is declared after
  // session, so it is destroyed first, before run() returns.
  const std::stop_callback link(context.stop, [&session] { session.stop_source.request_stop(); });
  const std::string_view service = invocation->command->service;
  std::expected<void, Failure> result;
  if (service == "shopify") {
    result = run_shopify(session);
  } else if (service == "discord") {
    result = run_discord(session);
  } else {
    result = run_github(session);
  }
  // The status line is wiped before the closing message is written.
  session.progress.clear();
  // Whatever was printed reaches the output before the closing line.
  if (!session.output_failure) {
    // A flush error is recorded like a failed print, so records lost in the buffer are still
    // reported.
    context.out.flush();
    if (!context.out.good()) session.note_output_failure();
  }
  // The records printed before a failure are only part of the output.
  const auto partial = [&session]() -> std::string {
    if (session.printed == 0) return {};
    return "; the output is partial: " + std::to_string(session.printed) +
           (session.printed == 1 ? " record was" : " records were") + " printed before it ended";
  };
  // An interrupt outweighs both an output failure and the command's own error. For example, a stop
  // after 3 records prints "...: interrupted; the output is partial: 3 records were printed before
  // it ended" and returns INTERRUPTED.
  if (context.stop.stop_requested()) {
    context.err << PROGRAM << ": " << session.command_name() << ": interrupted"
                << (session.interrupt_note.empty() ? "" : " (" + session.interrupt_note + ")")
                << partial() << '\n';
    return INTERRUPTED;
  }
  // An output failure outweighs the command's result, even success, and gives exit status 1.
  if (session.output_failure) {
    context.err << PROGRAM << ": " << session.command_name()
                << ": cannot write the records to standard output (" << *session.output_failure
                << "): the output is incomplete\n";
    return static_cast<int>(ExitCode::Failure);
  }
  // The Failure's code becomes the exit status, and the partial-output note follows its message
  // when records were printed.
  if (!result) {
    context.err << PROGRAM << ": " << session.command_name() << ": " << result.error().message
                << partial() << '\n';
    return static_cast<int>(result.error().code);
  }
  return static_cast<int>(ExitCode::Ok);
}

}  // namespace integrations::cli::tool
