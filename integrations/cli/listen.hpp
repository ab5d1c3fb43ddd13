// `fenfold-integrations listen`: receives Shopify and GitHub webhooks over
// HTTP and prints each verified, new event on standard output as one JSON line
// (records_json::to_json of the event), flushed before the sender gets its 200.
//
//   fenfold-integrations listen [--address ADDR] [--port N]
//
//   POST /shopify   verified with SHOPIFY_WEBHOOK_SECRET (the app's client secret)
//   POST /github    verified with GITHUB_WEBHOOK_SECRET (the webhook's secret)
//
// Defaults: address 127.0.0.1, port DEFAULT_PORT (8750); --port 0 takes a
// free port. Standard error gets the address listened on ("listening on
// http://127.0.0.1:8750"), one line per refused delivery (service, reason,
// status; nothing the sender wrote) and the end; standard output carries
// events only. TLS is left to a reverse proxy in front.
//
// Answers:
//   200  a verified new event, printed and flushed; or a duplicate, printed
//        nothing (webhooks/duplicate_window.hpp)
//   401  a missing, malformed or wrong signature, or a stale Shopify event
//   400  a signed delivery without its topic or id, or with a body that is not
//        a JSON object
//   404  a path other than the two, or a service whose secret is not set
//   413  a body over 25 MiB (GitHub's own cap on a payload)
//   500  the event could not be written to standard output (the sender retries)
//   503  the same event is still being handled by another request
//
// A secret that is set but empty stops the command before it listens (exit
// status 3), as does having neither secret set. Ctrl-C (or SIGTERM) stops
// it: no new request is taken, those in hand are answered, and the command
// exits 0.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "integrations/cli/tool.hpp"

namespace integrations::cli::listen {

inline constexpr int DEFAULT_PORT = 8750;

// True when the command line names the listen command.
[[nodiscard]] bool is_listen(std::span<const std::string_view> args);

// Runs the receiver until context.stop is requested; the exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, tool::Context& context);

// The help of the command, and its line in the tool's help.
[[nodiscard]] std::string_view help_text();
inline constexpr std::string_view HELP_LINE =
    "  listen [--address ADDR] [--port N]            receive Shopify and GitHub webhooks (listen --help)\n";

}  // namespace integrations::cli::listen
