// Runs one GhService call through whatever `gh` is first on the search path
// and prints what it gave, for the checks that drive the real gh against a
// fake GitHub Enterprise host (integrations/github/gh_real_test.py):
//
//   gh_service_driver [options] CALL ARGUMENTS...
//     read-board PROJECT_ID              read-recipients PROJECT_ID
//     field-id PROJECT_ID NAME           add-draft-item PROJECT_ID TITLE BODY
//     read-issue OWNER REPO NUMBER       write-issue-body OWNER REPO NUMBER BODY
//     write-card-body OWNER REPO NUMBER  add-note OWNER REPO NUMBER CONTENT
//     upload-avatar OWNER REPO USER_ID BASE64
//     upload-product-image PRODUCT_ID BASE64
//   options:
//     --max-wait-ms N       the call's wait budget (RetryOptions::max_total_wait)
//     --write-spacing-ms N  the pause between two writes
//     --virtual-clock       waits are recorded and the clock moved on without
//                           waiting, so a minute's rate-limit wait costs nothing
//
// Standard output gets one JSON document: {"ok": true, "result": ...,
// "waits": [...]} or {"ok": false, "error": {...}, "waits": [...]}; the exit
// status is 0 or 1 (2 for a wrong command line). The token is never given
// here: gh takes it from its environment.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <stdexcept>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/github/gh_service.hpp"
#include "integrations/github/issues_client.hpp"
#include "integrations/net/clock.hpp"

namespace {

using nlohmann::json;
using namespace integrations;
namespace gh_service = github::gh_service;

// Starts at the real time; a sleep moves it on at once.
class VirtualClock final : public net::Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration, std::stop_token) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

json error_json(const gh_service::GhError& error) {
  json made{{"code", std::string(net::error_code_name(error.code))},
            {"status", error.status},
            {"message", error.message},
            {"reason", error.reason},
            {"needed_scope", error.needed_scope},
            {"attempts", error.attempts}};
  made["server_wait_ms"] = error.server_wait ? json(error.server_wait->count()) : json(nullptr);
  made["resets_at"] =
      error.resets_at
          ? json(std::chrono::floor<std::chrono::seconds>(*error.resets_at).time_since_epoch().count())
          : json(nullptr);
  return made;
}

template <typename Value, typename Show>
json outcome_json(const std::expected<Value, gh_service::GhError>& result, Show show) {
  if (!result) return json{{"ok", false}, {"error", error_json(result.error())}};
  return json{{"ok", true}, {"result", show(*result)}};
}

json outcome_json(const std::expected<void, gh_service::GhError>& result) {
  if (!result) return json{{"ok", false}, {"error", error_json(result.error())}};
  return json{{"ok", true}, {"result", nullptr}};
}

std::uint64_t number(const std::string& text) { return std::stoull(text); }

json call(gh_service::GhService& service, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const auto at = [&args](std::size_t index) -> const std::string& { return args.at(index); };
  if (name == "read-board") {
    return outcome_json(service.read_board(at(1)), [](const auto& rows) {
      json ids = json::array();
      for (const auto& row : rows) ids.push_back(row.item_id);
      return ids;
    });
  }
  if (name == "read-recipients") {
    return outcome_json(service.read_recipients(at(1)), [](const auto& mapped) {
      json recipients = json::array();
      for (const auto& record : mapped.recipients) recipients.push_back(record.item_id);
      json warnings = json::array();
      for (const auto& warning : mapped.warnings) warnings.push_back(warning.item_id);
      return json{{"recipients", recipients}, {"warnings", warnings}};
    });
  }
  if (name == "field-id") {
    return outcome_json(service.field_id(at(1), at(2)),
                        [](const auto& id) { return id ? json(*id) : json(nullptr); });
  }
  if (name == "add-draft-item") {
    return outcome_json(service.add_draft_item(at(1), at(2), std::string_view(at(3))),
                        [](const auto& id) { return json(id); });
  }
  const auto repository = [&] { return gh_service::Repository{at(1), at(2)}; };
  if (name == "read-issue") {
    return outcome_json(service.read_issue(repository(), number(at(3))), [](const auto& thread) {
      json comments = json::array();
      for (const auto& comment : thread.comments) comments.push_back(comment.body);
      json notes = json::array();
      for (const auto& note : thread.notes) notes.push_back(note.content);
      return json{{"body", thread.body}, {"comments", comments}, {"notes", notes}};
    });
  }
  if (name == "write-issue-body") {
    return outcome_json(service.write_issue_body(repository(), number(at(3)), at(4)));
  }
  if (name == "write-card-body") {
    github::issues_client::CardIssueBody card;
    card.schema_version = 1;
    card.card_id = "card-" + at(3);
    card.recipient_key = "recipient-" + at(3);
    return outcome_json(service.write_card_body(repository(), number(at(3)), card));
  }
  if (name == "add-note") return outcome_json(service.add_note(repository(), number(at(3)), at(4)));
  if (name == "upload-avatar") {
    return outcome_json(service.upload_avatar(repository(), at(3), at(4)),
                        [](const auto& sha) { return json(sha); });
  }
  if (name == "upload-product-image") {
    return outcome_json(service.upload_product_image(at(1), at(2)),
                        [](const auto& sha) { return json(sha); });
  }
  throw std::invalid_argument("unknown call " + name);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    gh_service::Options options;
    options.program = "gh";
    options.time_limit = std::chrono::seconds(60);
    bool virtual_clock = false;
    while (!args.empty() && args.front().starts_with("--")) {
      const std::string option = args.front();
      args.erase(args.begin());
      if (option == "--virtual-clock") {
        virtual_clock = true;
        continue;
      }
      if (args.empty()) throw std::invalid_argument(option + " needs a value");
      const std::chrono::milliseconds value{std::stoll(args.front())};
      args.erase(args.begin());
      if (option == "--max-wait-ms") {
        options.retry.max_total_wait = value;
      } else if (option == "--write-spacing-ms") {
        options.write_spacing = value;
      } else {
        throw std::invalid_argument("unknown option " + option);
      }
    }
    if (args.empty()) throw std::invalid_argument("no call given");
    VirtualClock fast;
    net::Clock& clock = virtual_clock ? static_cast<net::Clock&>(fast) : net::system_clock();
    gh_service::GhService service(std::move(options), clock);
    json printed = call(service, args);
    json waits = json::array();
    for (const auto& wait : service.waits()) {
      waits.push_back({{"reason", wait.reason}, {"ms", wait.duration.count()}, {"detail", wait.detail}});
    }
    printed["waits"] = waits;
    std::cout << printed.dump() << '\n';
    return printed.at("ok").get<bool>() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "gh_service_driver: " << error.what() << '\n';
    return 2;
  }
}
