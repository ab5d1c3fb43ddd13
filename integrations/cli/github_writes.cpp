/*
 * Runs the tool's GitHub commands that show or write records in issue bodies, add notes, upload
 * images to branches and add draft board items. run builds a Command over the invocation and its
 * Io, and Command::run picks one handler from the command's name. Each handler checks its
 * operands, input and image bytes first, so bad input ends in a usage Failure before the service
 * is asked for. In a dry run a writing handler prints the requests built with request_of and
 * returns before calling Io::service. Otherwise it gets the service from Io, maps a service error
 * through Io::service_failure, and prints one JSON record of what was written.
 */
#include "integrations/cli/github_writes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "integrations/cli/records_json.hpp"
#include "integrations/core/base64.hpp"
#include "integrations/github/avatar_branch_client.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/github/product_images_branch_client.hpp"
#include "integrations/github/project_documents.hpp"

namespace integrations::cli::github_writes {
namespace {

using arguments::ExitCode;
using github::gh_service::GhService;
using github::gh_service::Repository;
using records_json::Json;

// Larger inputs are refused before they are read whole: an issue body or a
// comment holds at most 65536 characters, and an image stored through the
// contents API is far below this.
constexpr std::uintmax_t MAX_TEXT_BYTES = std::uintmax_t{1} << 20U;
constexpr std::uintmax_t MAX_IMAGE_BYTES = std::uintmax_t{50} << 20U;

// Compared with a file's first bytes in image(); a file shorter than the signature fails the
// starts_with test and is refused.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::string_view JPEG_SIGNATURE = "\xff\xd8\xff";

// The exit status for input the user can correct, as opposed to ExitCode::Failure for a service or
// an issue body that fails.
Failure usage(std::string message) { return Failure{ExitCode::Usage, std::move(message)}; }

// Exactly one slash, with text on both sides: "acme/shop" gives owner "acme" and name "shop",
// while "/shop", "acme/" and "acme/shop/x" are all refused.
std::expected<Repository, Failure> repository_of(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
      text.find('/', slash + 1) != std::string::npos) {
    return std::unexpected(usage("the repository must be written OWNER/REPO, not " + text));
  }
  return Repository{text.substr(0, slash), text.substr(slash + 1)};
}

std::expected<std::uint64_t, Failure> issue_of(const std::string& text) {
  // At most 12 digits and nothing else, so std::stoull can neither throw nor overflow; a sign or
  // space fails find_first_not_of. "0042" gives 42, while "0" and "000" give 0 and are refused
  // below.
  const bool digits = !text.empty() && text.size() <= 12 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const std::uint64_t number = digits ? std::stoull(text) : 0;
  if (number == 0) return std::unexpected(usage("the issue must be a positive number, not " + text));
  return number;
}

// The REST path of the service's requests for a repository, as gh is given it.
std::expected<std::string, Failure> repository_path(const Repository& repository) {
  // path_segment yields nothing for an owner or name it will not place in a path; the message
  // names those as . or .. .
  const auto owner = github::gh_service::path_segment(repository.owner);
  const auto name = github::gh_service::path_segment(repository.name);
  if (!owner || !name) {
    return std::unexpected(usage("the repository's owner and name cannot be . or .."));
  }
  return "repos/" + *owner + "/" + *name;
}

// A file's bytes, or standard input's for "-"; at most `limit` bytes.
std::expected<std::string, Failure> read_input(const std::string& name, std::istream& in,
                                               std::uintmax_t limit) {
  std::string bytes;
  // Standard input is read in 64 KiB chunks until a read returns no bytes. The size is checked
  // after each chunk, so with the 1 MiB limit (1048576) the 17th full chunk (1114112 bytes) is
  // where it is refused.
  if (name == "-") {
    std::array<char, 65536> buffer{};
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
      if (bytes.size() > limit) {
        return std::unexpected(usage("standard input holds more than " +
                                     std::to_string(limit) + " bytes"));
      }
    }
    return bytes;
  }
  // Built from a u8string so that the name's bytes are taken as UTF-8 whatever the locale.
  const std::filesystem::path path(std::u8string(name.begin(), name.end()));
  std::error_code error;
  // The size is checked before the file is opened, so a file over the limit is never read.
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(usage("cannot read " + name + ": " + error.message()));
  if (size > limit) {
    return std::unexpected(usage(name + " holds more than " + std::to_string(limit) + " bytes"));
  }
  std::ifstream file(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // A file that cannot be opened yields no bytes, which without this check would pass for empty
  // input.
  if (file.bad() || !file.is_open()) return std::unexpected(usage("cannot read " + name));
  return bytes;
}

// One request as gh would be asked to send it.
Json request_of(std::string_view method, const std::string& path, std::optional<Json> body) {
  // The body key is set only when a body is given, so the dry run's GET prints without one.
  Json request = {{"method", method}, {"path", path}};
  if (body) request["body"] = std::move(*body);
  return request;
}

class Command {
 public:
  // operands_ refers to the invocation's own vector, so a Command must not outlive the invocation
  // it was built from.
  Command(const arguments::Invocation& invocation, Io& io)
      : invocation_(invocation),
        io_(io),
        operands_(invocation.operands),
        dry_run_(invocation.flags.contains("dry-run")) {}

  std::expected<void, Failure> run() {
    const std::string_view name = invocation_.command->name;
    // The kind is the name up to its first space: "card put" calls put("card"). Any name not
    // matched here goes to add_draft.
    if (name.ends_with(" show")) return show(name.substr(0, name.find(' ')));
    if (name.ends_with(" put")) return put(name.substr(0, name.find(' ')));
    if (name == "note add") return add_note();
    if (name == "avatar upload") return upload_avatar();
    if (name == "product-image upload") return upload_product_image();
    return add_draft();
  }

 private:
  void print(const Json& document) { records_json::write_record(io_.out, document, io_.pretty); }

  std::expected<GhService*, Failure> service() { return io_.service(); }

  // OWNER/REPO ISSUE, the first two operands.
  std::expected<std::pair<Repository, std::uint64_t>, Failure> issue() {
    // The repository is checked before the number, so it is the error reported when both are bad.
    auto repository = repository_of(operands_[0]);
    if (!repository) return std::unexpected(repository.error());
    auto number = issue_of(operands_[1]);
    if (!number) return std::unexpected(number.error());
    return std::pair{std::move(*repository), *number};
  }

  // Unlike the writing handlers, show has no dry-run branch: it reads the issue even when the flag
  // is given.
  std::expected<void, Failure> show(std::string_view kind) {
    const auto where = issue();
    if (!where) return std::unexpected(where.error());
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto thread = (*client)->read_issue(where->first, where->second);
    if (!thread) return std::unexpected(io_.service_failure(thread.error()));
    auto record = record_json(kind, thread->body);
    // Exits with Failure, not Usage: the body came from the issue, not from the user.
    if (!record) {
      return std::unexpected(Failure{ExitCode::Failure,
                                     "issue " + operands_[1] + " holds no " + std::string(kind) +
                                         ": " + record.error()});
    }
    print(*record);
    return {};
  }

  // The record of `kind` in `text` (a body, or the JSON form), in the JSON form.
  static std::expected<Json, std::string> record_json(std::string_view kind,
                                                      std::string_view text) {
    namespace issues = github::issues_client;
    if (kind == "card") {
      auto card = issues::parse_card_body(text);
      if (!card) return std::unexpected(card.error());
      return records_json::to_json(*card);
    }
    if (kind == "product") {
      auto product = issues::parse_product_body(text);
      if (!product) return std::unexpected(product.error());
      return records_json::to_json(*product);
    }
    // Any kind other than card or product is read as a unit.
    auto unit = issues::parse_unit_body(text);
    if (!unit) return std::unexpected(unit.error());
    return records_json::to_json(*unit);
  }

  std::expected<void, Failure> put(std::string_view kind) {
    const auto where = issue();
    if (!where) return std::unexpected(where.error());
    // Without a third operand the record is read from standard input.
    const std::string source = operands_.size() > 2 ? operands_[2] : "-";
    const auto text = read_input(source, io_.in, MAX_TEXT_BYTES);
    if (!text) return std::unexpected(text.error());
    // The body the library writes for the record: a card's own form, or the
    // document form for products and units.
    std::string body;
    // The input must parse as the record. The body sent is the library's formatting of what was
    // parsed, not the input's own bytes, so spacing and key order in the input have no effect.
    if (kind == "card") {
      const auto card = github::issues_client::parse_card_body(*text);
      if (!card) return std::unexpected(refused(kind, source, card.error()));
      body = github::issues_client::format_card_body(*card);
    } else {
      const auto document = record_json(kind, *text);
      if (!document) return std::unexpected(refused(kind, source, document.error()));
      body = github::issues_client::format_issue_body_json(*document);
    }
    // The path is built only for printing; the real write leaves the path to the service.
    if (dry_run_) {
      const auto path = repository_path(where->first);
      if (!path) return std::unexpected(path.error());
      print(request_of("PATCH", *path + "/issues/" + std::to_string(where->second),
                       Json{{"body", body}}));
      return {};
    }
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto written = (*client)->write_issue_body(where->first, where->second, body);
    if (!written) return std::unexpected(io_.service_failure(written.error()));
    print(Json{{"written", kind}, {"repository", operands_[0]}, {"issue", where->second}});
    return {};
  }

  static Failure refused(std::string_view kind, const std::string& source,
                         const std::string& why) {
    // For example: "standard input does not read as a card, nothing sent: " followed by the
    // parser's reason.
    const std::string from = source == "-" ? "standard input" : source;
    return usage(from + " does not read as a " + std::string(kind) + ", nothing sent: " + why);
  }

  std::expected<void, Failure> add_note() {
    const auto where = issue();
    if (!where) return std::unexpected(where.error());
    std::string content;
    // Text given as an operand is kept as written. Only text from standard input loses its
    // trailing line ends: "Shipped\r\n" becomes "Shipped".
    if (operands_.size() > 2 && operands_[2] != "-") {
      content = operands_[2];
    } else {
      auto text = read_input("-", io_.in, MAX_TEXT_BYTES);
      if (!text) return std::unexpected(text.error());
      content = std::move(*text);
      // The line end a shell's echo or a text file ends with is not part of the note.
      while (content.ends_with('\n') || content.ends_with('\r')) content.pop_back();
    }
    if (content.empty()) return std::unexpected(usage("the note is empty, nothing sent"));
    if (dry_run_) {
      const auto path = repository_path(where->first);
      if (!path) return std::unexpected(path.error());
      // The printed body is the comment as format_note_comment renders it, while the real call
      // below passes the bare content to add_note.
      print(request_of("POST", *path + "/issues/" + std::to_string(where->second) + "/comments",
                       Json{{"body", github::issues_client::format_note_comment(content)}}));
      return {};
    }
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto added = (*client)->add_note(where->first, where->second, content);
    if (!added) return std::unexpected(io_.service_failure(added.error()));
    print(Json{{"written", "note"}, {"repository", operands_[0]}, {"issue", where->second}});
    return {};
  }

  // The file's bytes in Base64, once its first bytes show it is of `kind`.
  static std::expected<std::string, Failure> image(const std::string& name, std::istream& in,
                                                   std::string_view signature,
                                                   std::string_view kind) {
    // From a file only: standard input may not pass bytes unchanged.
    if (name == "-") return std::unexpected(usage("the image must be a file, not standard input"));
    // Capped at 50 MiB, and checked against the signature before the bytes are encoded.
    const auto bytes = read_input(name, in, MAX_IMAGE_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    if (!bytes->starts_with(signature)) {
      return std::unexpected(usage(name + " is not a " + std::string(kind) + " image, nothing sent"));
    }
    // Base64 takes 4 characters for each 3 bytes or part of 3, so a 50 MiB image becomes a string
    // about a third larger.
    return core::base64::encode(*bytes);
  }

  // What dry_run_upload needs to print an upload's two requests; branch views one of the clients'
  // BRANCH constants.
  struct Upload {
    Repository repository;
    std::string file;  // on the branch: "avatars/123.png"
    std::string_view branch;
    Json document;     // the PUT's body for a new file
  };

  // A dry run reads nothing from the branch, so the PUT shown is the one for a new file, built
  // with no sha.
  std::expected<void, Failure> dry_run_upload(const Upload& upload) {
    const auto path = repository_path(upload.repository);
    if (!path) return std::unexpected(path.error());
    const std::string contents = *path + "/contents/" + upload.file;
    print(request_of("GET", contents + "?ref=" + std::string(upload.branch), std::nullopt));
    print(request_of("PUT", contents, upload.document));
    return {};
  }

  // The file's name on its branch, with the id encoded as the service does.
  static std::expected<std::string, Failure> branch_file(std::string_view folder,
                                                         const std::string& id,
                                                         std::string_view extension) {
    // The id and the extension are checked together as a single path segment, so the printed file
    // name matches the one the service encodes.
    const auto segment = github::gh_service::path_segment(id + std::string(extension));
    if (!segment) return std::unexpected(usage("the id cannot be . or .."));
    return std::string(folder) + "/" + *segment;
  }

  std::expected<void, Failure> upload_avatar() {
    auto repository = repository_of(operands_[0]);
    if (!repository) return std::unexpected(repository.error());
    const std::string& user_id = operands_[1];
    // An empty id is refused here, before the image is read.
    if (user_id.empty()) return std::unexpected(usage("the user id is empty"));
    const auto content = image(operands_[2], io_.in, PNG_SIGNATURE, "PNG");
    if (!content) return std::unexpected(content.error());
    const auto file = branch_file("avatars", user_id, ".png");
    if (!file) return std::unexpected(file.error());
    namespace avatars = github::avatar_branch_client;
    if (dry_run_) {
      return dry_run_upload({*repository, *file, avatars::BRANCH,
                             avatars::build_upload_args(user_id, *content, std::nullopt)});
    }
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto sha = (*client)->upload_avatar(*repository, user_id, *content);
    if (!sha) return std::unexpected(io_.service_failure(sha.error()));
    print(Json{{"written", "avatar"},
               {"repository", operands_[0]},
               {"branch", avatars::BRANCH},
               {"path", *file},
               {"sha", *sha}});
    return {};
  }

  std::expected<void, Failure> upload_product_image() {
    const std::string& product_id = operands_[0];
    if (product_id.empty()) return std::unexpected(usage("the product id is empty"));
    const auto content = image(operands_[1], io_.in, JPEG_SIGNATURE, "JPEG");
    if (!content) return std::unexpected(content.error());
    const auto file = branch_file("images", product_id, ".jpg");
    if (!file) return std::unexpected(file.error());
    namespace images = github::product_images_branch_client;
    // The repository comes from the service, not from an operand; the record below prints it as
    // owner/name.
    const Repository repository = github::gh_service::product_images_repository();
    if (dry_run_) {
      return dry_run_upload({repository, *file, images::BRANCH,
                             images::build_upload_json(product_id, *content, std::nullopt)});
    }
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto sha = (*client)->upload_product_image(product_id, *content);
    if (!sha) return std::unexpected(io_.service_failure(sha.error()));
    print(Json{{"written", "product-image"},
               {"repository", repository.owner + "/" + repository.name},
               {"branch", images::BRANCH},
               {"path", *file},
               {"sha", *sha},
               {"raw_url", images::build_raw_url(product_id)}});
    return {};
  }

  std::expected<void, Failure> add_draft() {
    const std::string& project_id = operands_[0];
    const std::string& title = operands_[1];
    // Only emptiness is checked; the board id and title go to the mutation's variables unchanged.
    if (project_id.empty() || title.empty()) {
      return std::unexpected(usage("the board's id and the title must not be empty"));
    }
    if (dry_run_) {
      // A board item is added through GraphQL, so the dry run prints one POST to "graphql"
      // carrying the mutation and its variables.
      print(request_of(
          "POST", "graphql",
          Json{{"query", github::project_documents::ADD_DRAFT_ITEM_MUTATION},
               {"variables", {{"projectId", project_id}, {"title", title}}}}));
      return {};
    }
    auto client = service();
    if (!client) return std::unexpected(client.error());
    const auto item = (*client)->add_draft_item(project_id, title);
    if (!item) return std::unexpected(io_.service_failure(item.error()));
    print(Json{{"written", "draft"}, {"project_id", project_id}, {"item_id", *item}});
    return {};
  }

  // References into the invocation and Io; run keeps both alive for the Command's whole life.
  const arguments::Invocation& invocation_;
  Io& io_;
  const std::vector<std::string>& operands_;
  bool dry_run_;
};

}  // namespace

// A github command whose name has a space, such as "card show" or "note add", is run here.
bool handles(const arguments::CommandSpec& command) {
  return command.service == "github" && command.name.find(' ') != std::string_view::npos;
}

// The Command is a temporary that lasts only for this call, which its reference members require.
std::expected<void, Failure> run(const arguments::Invocation& invocation, Io& io) {
  return Command(invocation, io).run();
}

}  // namespace integrations::cli::github_writes
