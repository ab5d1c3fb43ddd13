// fenfold-integrations as a function: the parsed command line in, records on
// `out`, one clear line per failure on `err`, and the exit status back. The
// executable (main.cpp) only supplies the process's environment, streams,
// transport and interrupt; tests run the executable itself.
//
//   Context context{.environment = lookup, .out = std::cout, .err = std::cerr};
//   return run(args, context);
//
// Credentials come only from the environment: SHOPIFY_SHOP and
// SHOPIFY_ACCESS_TOKEN, DISCORD_BOT_TOKEN, and gh's own login for GitHub
// (GH_TOKEN, when set, reaches gh through its environment). No message the
// tool writes holds a credential.
//
// --base-url points a service elsewhere (tests, proxies). Shopify: the URL
// stands for "https://SHOP.myshopify.com" (the Admin API lies under
// BASE/admin). Discord: the URL stands for both of Discord's hosts (the API
// under BASE/api/v10, the CDN under BASE/cdn). A base URL must be https, or
// http to this machine's loopback only (127.0.0.1, ::1, localhost), so a
// token never crosses a network in the clear.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "integrations/net/clock.hpp"
#include "integrations/net/transport.hpp"

namespace integrations::cli::tool {

struct Context {
  // The value of an environment variable, absent when unset.
  std::function<std::optional<std::string>(std::string_view)> environment;
  std::ostream& out;
  std::ostream& err;
  // Show progress (pages, records, waits) on `err`, rewriting one line.
  bool progress = false;
  // Asked to stop (Ctrl-C): waits and requests end, and the tool exits 130.
  std::stop_token stop{};
  // Where a read's waits are taken; absent: the system clock.
  net::Clock* clock = nullptr;
  // The transport requests go through; absent: the platform's.
  std::function<std::expected<std::unique_ptr<net::Transport>, std::string>()> make_transport{};
  // Where a write's "-" reads from; absent: the process's standard input.
  std::istream* in = nullptr;
};

// The exit status for an interrupted run.
inline constexpr int INTERRUPTED = 130;

// True for an https URL, or an http URL whose host is 127.0.0.1, [::1] or
// localhost; the URL must have no user part, query or fragment.
[[nodiscard]] bool base_url_allowed(std::string_view url);

[[nodiscard]] int run(std::span<const std::string_view> args, Context& context);

}  // namespace integrations::cli::tool
