// `fenfold-integrations listen`: receives Shopify and GitHub webhooks over
// HTTP and prints each verified, new event on standard output as one JSON line
// (records_json::to_json of the event), written whole to descriptor 1 with the
// system's write call (not through context.out) before the sender gets its 200.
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
//   200  a verified new event, printed; or a duplicate (the same signed body
//        within the window, whatever its id, topic or time headers), printed
//        nothing (webhooks/duplicate_window.hpp's body_key)
//   401  a missing, malformed or wrong signature, or a stale Shopify event
//        (a missing or malformed one as soon as the headers are read)
//   400  a signed delivery without its topic or id, or with a body that is not
//        a JSON object (GitHub's form content type: its payload field); or
//        malformed HTTP and ambiguous framing (webhooks/request_parser.hpp)
//   404  a path other than the two, or a service whose secret is not set
//   408  headers not complete 10 s after the request's first byte, or a body
//        slower than 64 KiB/s after a 10 s grace
//   413  a body over 25 MiB (GitHub's own cap on a payload): announced, or
//        chunked and refused when the cap is passed
//   431  more than 100 headers, or more than 64 KiB of them
//   500  the event could not be written to standard output (the sender retries)
//   503  with Retry-After: the same body is still in hand in another request,
//        its line was not written within 4 s (a reader of standard output that
//        stalls), or bodies in hand fill the memory set aside for them
//
// The server is one event loop for every connection, and one thread that
// writes the lines, so a slow or idle client holds back no one. A line that
// failed part-way is cut off again when standard output is a regular file;
// elsewhere the next line starts on a fresh line. Refusals in the HTTP layer
// close the connection after the answer; others keep it open.
//
// A secret that is set but empty stops the command before it listens (exit
// status 3), as does having neither secret set. Ctrl-C (or SIGTERM) stops
// it within a second: no new request is taken, those in hand are answered
// (a line waiting for standard output gets half a second), and the command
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
