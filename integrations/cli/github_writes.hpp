// The tool's GitHub commands on FENfold's own records: the records held in
// issue bodies (cards, products, units), shown and written; notes added as
// comments; avatars and product images stored on their branches; draft items
// added to a board.
//
//   github card show OWNER/REPO ISSUE            -> the card, in the tool's JSON form
//   github card put OWNER/REPO ISSUE card.json   -> the body rewritten from it
//   github note add OWNER/REPO ISSUE "Shipped" --dry-run
//     -> {"body": {"body": "`ff-note`\n\n> _Shipped_"}, "method": "POST",
//         "path": "repos/OWNER/REPO/issues/ISSUE/comments"}
//
// `put` reads the form `show` prints, so `show | put` writes back the very
// body the library wrote when the record is unchanged; input that does not
// read as the record is refused before anything is sent. An image's kind is
// checked from its first bytes before anything is sent: an avatar is a PNG,
// a product image a JPEG. With --dry-run a write prints, one JSON object per
// request, what it would ask gh to send (method, path, body; never a token)
// and sends nothing; an upload's PUT carries the file's current "sha" as
// well when the file exists (read by the GET before it).
#pragma once

#include <expected>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "integrations/cli/arguments.hpp"
#include "integrations/github/gh_service.hpp"

namespace integrations::cli::github_writes {

// True for the commands this module runs.
[[nodiscard]] bool handles(const arguments::CommandSpec& command);

// A command that did not succeed: its exit status and one line for people.
struct Failure {
  arguments::ExitCode code = arguments::ExitCode::Failure;
  std::string message;
};

struct Io {
  std::ostream& out;
  // Standard input, for "-" (or a missing TEXT or FILE).
  std::istream& in;
  bool pretty = false;
  // The service, made when first needed (never for a dry run).
  std::function<std::expected<github::gh_service::GhService*, Failure>()> service;
  // The tool's failure for a service's error.
  std::function<Failure(const net::Error&)> service_failure;
};

[[nodiscard]] std::expected<void, Failure> run(const arguments::Invocation& invocation, Io& io);

}  // namespace integrations::cli::github_writes
