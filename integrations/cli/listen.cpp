#include "integrations/cli/listen.hpp"

#include <atomic>
#include <charconv>
#include <expected>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "integrations/cli/arguments.hpp"
#include "integrations/cli/records_json.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/webhooks/duplicate_window.hpp"
#include "integrations/webhooks/events.hpp"
#include "integrations/webhooks/verification.hpp"

namespace integrations::cli::listen {
namespace {

using arguments::ExitCode;
using webhooks::verification::Refusal;
using webhooks::verification::Service;
namespace duplicates = webhooks::duplicate_window;

constexpr std::string_view PROGRAM = "fenfold-integrations: listen: ";
// Workers answering requests: a connection kept alive holds one.
constexpr std::size_t WORKERS = 16;

struct Settings {
  std::string address = "127.0.0.1";
  int port = DEFAULT_PORT;
  bool help = false;
};

std::expected<Settings, std::string> parse(std::span<const std::string_view> args) {
  Settings settings;
  bool named = false;
  for (std::size_t index = 0; index < args.size(); ++index) {
    std::string_view arg = args[index];
    if (arg == "--help" || arg == "-h") {
      settings.help = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      if (!named && arg == "listen") {
        named = true;
        continue;
      }
      return std::unexpected("listen takes no operands: " + core::text::quoted(arg));
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != "address" && name != "port") {
      return std::unexpected("unknown option --" + std::string(name) + " for listen");
    }
    if (!value) {
      if (index + 1 >= args.size()) return std::unexpected("--" + std::string(name) + " needs a value");
      value = args[++index];
    }
    if (name == "address") {
      if (value->empty()) return std::unexpected(std::string("--address needs an address"));
      settings.address = std::string(*value);
    } else {
      int port = -1;
      const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (error != std::errc() || end != value->data() + value->size() || port < 0 || port > 65535) {
        return std::unexpected("--port takes a number from 0 to 65535, not " + core::text::quoted(*value));
      }
      settings.port = port;
    }
  }
  return settings;
}

// What the handlers share: the verifiers, the window, and the streams with
// their locks.
class Receiver {
 public:
  Receiver(tool::Context& context, std::optional<webhooks::verification::Verifier> shopify,
           std::optional<webhooks::verification::Verifier> github)
      : context_(context), shopify_(std::move(shopify)), github_(std::move(github)) {}

  [[nodiscard]] const std::optional<webhooks::verification::Verifier>& verifier(Service service) const {
    return service == Service::Shopify ? shopify_ : github_;
  }

  void handle(Service service, const httplib::Request& request, httplib::Response& response) {
    const auto now = context_.clock != nullptr ? context_.clock->now() : net::system_clock().now();
    const auto& verifier_of = verifier(service);
    const auto headers = [&request](std::string_view name) -> std::optional<std::string_view> {
      // Found without regard to case; the value lives in the request, which
      // outlives the lookup.
      const auto found = request.headers.find(std::string(name));
      if (found == request.headers.end()) return std::nullopt;
      return std::string_view(found->second);
    };
    const auto delivery = verifier_of->verify(headers, request.body, now);
    if (!delivery) return refuse(service, delivery.error(), response);

    const std::string key = duplicates::key(service, delivery->topic, delivery->id);
    const auto claim = window_.claim(key, now);
    if (claim.outcome == duplicates::Claim::Duplicate) {
      response.status = 200;
      return;
    }
    if (claim.outcome == duplicates::Claim::Busy) {
      response.status = 503;
      response.set_header("Retry-After", "5");
      return;
    }
    // The claim is released on every way out but the commit (an exception
    // included), so that the sender's next delivery of the event is taken.
    struct Held {
      duplicates::DuplicateWindow& window;
      const std::string& key;
      bool committed = false;
      ~Held() {
        if (!committed) window.release(key);
      }
    } held{window_, key};
    const auto event = webhooks::events::read_event(*delivery, request.body);
    if (!event) return refuse(service, Refusal::BadBody, response);
    std::string line = records_json::to_json(*event).dump(-1, ' ', false,
                                                           records_json::Json::error_handler_t::replace);
    line += '\n';
    bool written = false;
    {
      const std::scoped_lock lock(streams_mutex_);
      context_.out << line;
      context_.out.flush();
      written = context_.out.good();
    }
    if (!written) {
      response.status = 500;
      log("cannot write an event to standard output; the sender will deliver it again");
      return;
    }
    window_.commit(key, now);
    held.committed = true;
    response.status = 200;
  }

  void log(std::string_view line) {
    const std::scoped_lock lock(streams_mutex_);
    context_.err << PROGRAM << line << '\n' << std::flush;
  }

 private:
  void refuse(Service service, Refusal refusal, httplib::Response& response) {
    response.status = webhooks::verification::http_status(refusal);
    response.set_content(std::string(webhooks::verification::refusal_name(refusal)) + "\n", "text/plain");
    log("refused a " + std::string(webhooks::verification::service_name(service)) + " delivery: " +
        std::string(webhooks::verification::refusal_name(refusal)) + " (" +
        std::to_string(response.status) + ")");
  }

  tool::Context& context_;
  std::optional<webhooks::verification::Verifier> shopify_;
  std::optional<webhooks::verification::Verifier> github_;
  duplicates::DuplicateWindow window_;
  // One lock for both streams: standard error is tied to standard output
  // (writing to it flushes standard output first), so a write to either
  // touches standard output's buffer.
  std::mutex streams_mutex_;
};

struct Secret {
  std::string_view variable;
  Service service;
};

}  // namespace

bool is_listen(std::span<const std::string_view> args) {
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string_view arg = args[index];
    if (arg == "--address" || arg == "--port") {
      ++index;
      continue;
    }
    if (arg.starts_with("-")) continue;
    return arg == "listen";
  }
  return false;
}

std::string_view help_text() {
  return "usage: fenfold-integrations listen [--address ADDR] [--port N]\n"
         "\n"
         "Receives Shopify and GitHub webhooks over HTTP (POST /shopify, POST /github) and\n"
         "prints each verified new event as one JSON line on standard output:\n"
         "  {\"service\": ..., \"topic\": ..., \"id\": ..., \"records\": [...]}\n"
         "A delivery with a missing, malformed or wrong signature, or a Shopify event\n"
         "triggered more than 5 minutes from now, is answered 401 and prints nothing; a\n"
         "duplicate is answered 200 and prints nothing; a body over 25 MiB gets 413.\n"
         "TLS is left to a reverse proxy in front of it. Ctrl-C stops it.\n"
         "\n"
         "options:\n"
         "  --address ADDR   the address to listen on (default 127.0.0.1)\n"
         "  --port N         the port (default 8750; 0 takes a free one)\n"
         "\n"
         "environment:\n"
         "  SHOPIFY_WEBHOOK_SECRET   the Shopify app's client secret; unset: /shopify is 404\n"
         "  GITHUB_WEBHOOK_SECRET    the GitHub webhook's secret; unset: /github is 404\n";
}

int run(std::span<const std::string_view> args, tool::Context& context) {
  const auto settings = parse(args);
  if (!settings) {
    context.err << PROGRAM << settings.error() << '\n';
    return static_cast<int>(ExitCode::Usage);
  }
  if (settings->help) {
    context.out << help_text();
    return static_cast<int>(ExitCode::Ok);
  }

  std::optional<webhooks::verification::Verifier> verifiers[2];
  const Secret secrets[] = {{"SHOPIFY_WEBHOOK_SECRET", Service::Shopify},
                            {"GITHUB_WEBHOOK_SECRET", Service::Github}};
  for (std::size_t index = 0; index < 2; ++index) {
    const auto value = context.environment ? context.environment(secrets[index].variable) : std::nullopt;
    if (!value) continue;
    auto verifier = webhooks::verification::Verifier::create(secrets[index].service, *value);
    if (!verifier) {
      context.err << PROGRAM << secrets[index].variable << " is set but empty: " << verifier.error()
                  << '\n';
      return static_cast<int>(ExitCode::Unauthorized);
    }
    verifiers[index] = std::move(*verifier);
  }
  if (!verifiers[0] && !verifiers[1]) {
    context.err << PROGRAM
                << "neither SHOPIFY_WEBHOOK_SECRET nor GITHUB_WEBHOOK_SECRET is set: set the secret "
                   "of each service to receive\n";
    return static_cast<int>(ExitCode::Unauthorized);
  }

  Receiver receiver(context, verifiers[0], verifiers[1]);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
  const auto max_body = webhooks::verification::Options{}.max_body;
  server.set_payload_max_length(max_body);
  for (const Service service : {Service::Shopify, Service::Github}) {
    if (!receiver.verifier(service)) continue;
    const std::string path = "/" + std::string(webhooks::verification::service_name(service));
    server.Post(path, [&receiver, service](const httplib::Request& request, httplib::Response& response) {
      receiver.handle(service, request, response);
    });
  }
  // A handler that throws (out of memory) answers 500 rather than ending the
  // process; the event was not printed, so the sender delivers it again.
  server.set_exception_handler(
      [&receiver](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        receiver.log("a request failed inside the receiver (500)");
      });

  int port = settings->port;
  const bool bound = port == 0 ? (port = server.bind_to_any_port(settings->address)) > 0
                               : server.bind_to_port(settings->address, port);
  const std::string host =
      settings->address.find(':') != std::string::npos ? "[" + settings->address + "]" : settings->address;
  if (!bound) {
    context.err << PROGRAM << "cannot listen on " << host << ":" << settings->port
                << " (address not available, or the port is taken)\n";
    return static_cast<int>(ExitCode::Failure);
  }
  receiver.log("listening on http://" + host + ":" + std::to_string(port) + " (" +
               (receiver.verifier(Service::Shopify) ? "POST /shopify" : "") +
               (receiver.verifier(Service::Shopify) && receiver.verifier(Service::Github) ? ", " : "") +
               (receiver.verifier(Service::Github) ? "POST /github" : "") + ")");

  // The server runs on a thread of its own; this one waits for a stop request
  // (or the server's own end) and then stops it. stop() only takes effect
  // once the server runs, so it is repeated until the server has ended.
  std::mutex mutex;
  std::condition_variable_any changed;
  bool ended = false;
  bool served = true;
  std::thread serving([&] {
    const bool result = server.listen_after_bind();
    const std::scoped_lock lock(mutex);
    served = result;
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, context.stop, [&] { return ended; });
    while (!ended) {
      lock.unlock();
      server.stop();
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended; });
    }
  }
  serving.join();
  context.out.flush();
  if (!context.stop.stop_requested() && !served) {
    receiver.log("the server ended on an error");
    return static_cast<int>(ExitCode::Failure);
  }
  receiver.log("stopped");
  return static_cast<int>(ExitCode::Ok);
}

}  // namespace integrations::cli::listen
