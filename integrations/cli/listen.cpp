#include "integrations/cli/listen.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "integrations/cli/arguments.hpp"
#include "integrations/cli/records_json.hpp"
#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"
#include "integrations/net/clock.hpp"
#include "integrations/webhooks/duplicate_window.hpp"
#include "integrations/webhooks/events.hpp"
#include "integrations/webhooks/request_parser.hpp"
#include "integrations/webhooks/verification.hpp"

namespace integrations::cli::listen {
namespace {

using arguments::ExitCode;
using webhooks::verification::Refusal;
using webhooks::verification::Service;
namespace duplicates = webhooks::duplicate_window;
namespace platform = core::platform;
namespace request_parser = webhooks::request_parser;

constexpr std::string_view PROGRAM = "fenfold-integrations: listen: ";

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

// Prints event lines on standard output from a thread of its own, so that a
// reader of standard output that stops reading holds up only the lines, never
// the server. Lines are taken in order into a bounded queue; each goes out
// whole with the system's write call or, after a failure, is reported as not
// printed. A line that failed part-way is cut off the output when that is a
// regular file; elsewhere the next line starts with a newline of its own, so
// that every line a consumer reads is one JSON object or empty.
class Printer {
 public:
  // Called on the printer's thread once a line is written (true) or not.
  using Done = std::function<void(bool printed)>;

  Printer() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { run(*state); }).detach();
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { stop(std::chrono::milliseconds(1000)); }

  // Queues a line; false when the queue is full (nothing was queued).
  [[nodiscard]] bool offer(std::string line, Done done) {
    const std::scoped_lock lock(state_->mutex);
    if (state_->stopping || state_->queue.size() >= QUEUE) return false;
    state_->queue.push_back({std::move(line), std::move(done)});
    state_->changed.notify_all();
    return true;
  }

  // Ends the thread: queued lines are dropped (reported as not printed), the
  // line being written is waited for up to `wait`. A write blocked past it
  // (a reader that never reads again) is left to the process's end; its
  // result is reported to no one. The thread owns what it uses.
  void stop(std::chrono::milliseconds wait) {
    std::deque<Job> dropped;
    {
      const std::scoped_lock lock(state_->mutex);
      if (state_->stopping) return;
      state_->stopping = true;
      dropped.swap(state_->queue);
      state_->changed.notify_all();
    }
    for (auto& job : dropped) job.done(false);
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, wait, [this] { return state_->finished; })) state_->orphaned = true;
  }

 private:
  static constexpr std::size_t QUEUE = 64;
  struct Job {
    std::string line;
    Done done;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    bool stopping = false;
    bool finished = false;
    bool orphaned = false;
    bool broken = false;  // only the thread touches it
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    while (true) {
      state.changed.wait(lock, [&state] { return state.stopping || !state.queue.empty(); });
      if (state.queue.empty()) break;
      Job job = std::move(state.queue.front());
      state.queue.pop_front();
      lock.unlock();
      const bool printed = print(state, job.line);
      lock.lock();
      if (!state.orphaned) job.done(printed);
    }
    state.finished = true;
    state.changed.notify_all();
  }

  static bool print(State& state, const std::string& line) {
    const auto size_before = platform::standard_output_file_size();
    const std::string_view prefix = state.broken ? "\n" : "";
    std::string text;
    text.reserve(prefix.size() + line.size());
    text += prefix;
    text += line;
    const auto result = platform::write_standard_output(text);
    if (result.complete) {
      state.broken = false;
      return true;
    }
    if (result.written == 0) return false;
    if (size_before && platform::truncate_standard_output(*size_before)) return false;
    // Bytes of the line went out and stay: the next line starts afresh,
    // unless only the newline that ends the broken one went out.
    state.broken = result.written > prefix.size();
    return false;
  }

  std::shared_ptr<State> state_;
};

// An answer to one request.
struct Answer {
  int status = 200;
  std::string body{};
  bool retry_after = false;
  bool close = false;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string render(const Answer& answer) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(reason_phrase(answer.status)) + "\r\n";
  if (!answer.body.empty()) text += "Content-Type: text/plain\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.retry_after) text += "Retry-After: 5\r\n";
  if (answer.close) text += "Connection: close\r\n";
  text += "\r\n";
  text += answer.body;
  return text;
}

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// The bounds every client is held to.
struct Bounds {
  std::size_t max_connections = 1024;
  // From a request's first byte to the end of its headers.
  Clock::duration header_time = std::chrono::seconds(10);
  // After the headers, the body must keep up a minimum rate: each
  // min_rate bytes received buy one more second beyond body_grace.
  Clock::duration body_grace = std::chrono::seconds(10);
  std::size_t min_rate = 64 * 1024;
  // A kept-alive connection with no request.
  Clock::duration idle_time = std::chrono::seconds(15);
  // Writing an answer to a client that does not read it.
  Clock::duration answer_time = std::chrono::seconds(10);
  // Reading (and dropping) what a refused client still sends, so that it
  // reads the refusal rather than a reset.
  Clock::duration linger_time = std::chrono::seconds(1);
  // An event line not printed within this answers 503 (the sender retries).
  Clock::duration print_time = std::chrono::seconds(4);
  // Bodies being received: up to free_body each (webhook bodies are mostly
  // a few kilobytes); above that, all of them share body_budget, and a
  // request that finds it spent is answered 503 (the sender retries). One
  // body at the 25 MiB cap fits the budget alone.
  std::size_t free_body = 128 * 1024;
  std::size_t body_budget = 28 * 1024 * 1024;
};

class Server;

// One client connection: its parser, what it is doing, and since when.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Reading, Handling, Answering, Closing, Closed };

  Connection(Server& server, tcp::socket socket, std::uint64_t number, request_parser::Limits limits,
             Clock::time_point now)
      : server_(server), socket_(std::move(socket)), number_(number), limits_(limits), parser_(limits), since_(now) {}

  void start() { resume(); }
  void close();
  // Closes it when a deadline has passed; stopping: every connection with
  // no request in hand.
  void check(Clock::time_point now, bool stopping);
  // The line of the request in hand was printed (or not).
  void printed(bool ok);

  [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
  [[nodiscard]] bool idle() const noexcept {
    return phase_ == Phase::Reading && parser_.idle() && leftover_.empty();
  }
  // Holding a request in hand: its line is waiting, or its answer going out.
  [[nodiscard]] bool in_hand() const noexcept { return phase_ == Phase::Handling || phase_ == Phase::Answering; }
  [[nodiscard]] Phase phase() const noexcept { return phase_; }

 private:
  void resume();
  void read();
  void take(std::string_view bytes);
  void answer(Answer answer);
  void send(std::string bytes);
  void written();
  void linger();
  [[nodiscard]] bool charge();
  void release_body();

  Server& server_;
  tcp::socket socket_;
  std::uint64_t number_;
  request_parser::Limits limits_;
  request_parser::RequestParser parser_;
  Phase phase_ = Phase::Reading;
  Clock::time_point since_;          // of the phase, or of the request's first byte
  Clock::time_point headers_at_{};
  bool headers_checked_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool writing_ = false;
  bool reading_ = false;
  std::size_t charged_ = 0;
  std::deque<std::string> outgoing_;
  std::string leftover_;             // bytes read after the last whole request
  std::array<char, 16 * 1024> buffer_{};
};

// The receiver: the verifiers, the window, the printer and the connections,
// all used from the one thread that runs the event loop (the printer's
// thread reports back through the loop).
class Server {
 public:
  Server(tool::Context& context, std::optional<webhooks::verification::Verifier> shopify,
         std::optional<webhooks::verification::Verifier> github, Bounds bounds = {})
      : context_(context),
        shopify_(std::move(shopify)),
        github_(std::move(github)),
        bounds_(bounds),
        window_(duplicates::Options{.max_wait = std::chrono::milliseconds(0)}),
        acceptor_(io_),
        tick_(io_) {}

  [[nodiscard]] const std::optional<webhooks::verification::Verifier>& verifier(Service service) const {
    return service == Service::Shopify ? shopify_ : github_;
  }
  [[nodiscard]] const Bounds& bounds() const noexcept { return bounds_; }
  [[nodiscard]] Clock::time_point now() const { return Clock::now(); }
  [[nodiscard]] asio::io_context& io() { return io_; }

  // Binds and listens; the port, or a message.
  std::expected<int, std::string> bind(const std::string& address, int port) {
    asio::error_code error;
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(address, std::to_string(port),
                                            tcp::resolver::numeric_service | tcp::resolver::passive, error);
    if (error) return std::unexpected(std::string("address not available"));
    for (const auto& entry : endpoints) {
      acceptor_.close(error);
      acceptor_.open(entry.endpoint().protocol(), error);
      if (error) continue;
      acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
      acceptor_.bind(entry.endpoint(), error);
      if (error) continue;
      acceptor_.listen(asio::socket_base::max_listen_connections, error);
      if (error) continue;
      return static_cast<int>(acceptor_.local_endpoint().port());
    }
    return std::unexpected(std::string("address not available, or the port is taken"));
  }

  // Serves until a stop is requested. Nothing in the loop throws; a
  // handler that runs out of memory would, and ends the loop: false then.
  bool serve() {
    accept();
    arm_tick();
    bool ended_well = true;
    try {
      io_.run();
    } catch (const std::exception&) {
      ended_well = false;
    }
    printer_.stop(std::chrono::milliseconds(200));
    return ended_well;
  }

  // What a whole request is answered with; absent when its line went to the
  // printer (the connection is told through printed()).
  std::optional<Answer> handle(Service service, const request_parser::Request& request,
                               const std::shared_ptr<Connection>& connection);

  // The headers are read: a refusal that needs no body, if any.
  std::optional<Answer> check_headers(const request_parser::Request& request) {
    const auto service = served(request);
    if (!service) return Answer{.status = 404, .body = "not found\n", .close = true};
    const auto signature = request.header(*service == Service::Shopify ? "X-Shopify-Hmac-Sha256"
                                                                          : "X-Hub-Signature-256");
    if (!signature || signature->empty()) return refuse(*service, Refusal::MissingSignature, true);
    const bool well_formed = *service == Service::Shopify
                                 ? webhooks::verification::parse_shopify_signature(*signature).has_value()
                                 : webhooks::verification::parse_github_signature(*signature).has_value();
    if (!well_formed) return refuse(*service, Refusal::MalformedSignature, true);
    return std::nullopt;
  }

  // The service a request is for: POST to a served path.
  [[nodiscard]] std::optional<Service> served(const request_parser::Request& request) const {
    if (request.method != "POST") return std::nullopt;
    for (const Service service : {Service::Shopify, Service::Github}) {
      if (verifier(service) && request.path() == "/" + std::string(webhooks::verification::service_name(service))) {
        return service;
      }
    }
    return std::nullopt;
  }

  Answer refuse(Service service, Refusal refusal, bool close = false) {
    Answer answer{.status = webhooks::verification::http_status(refusal),
                  .body = std::string(webhooks::verification::refusal_name(refusal)) + "\n",
                  .close = close};
    log("refused a " + std::string(webhooks::verification::service_name(service)) + " delivery: " +
        std::string(webhooks::verification::refusal_name(refusal)) + " (" + std::to_string(answer.status) + ")");
    return answer;
  }

  void log(std::string_view line) { context_.err << PROGRAM << line << '\n' << std::flush; }

  // Body memory above free_body: taken from the shared budget, or refused.
  [[nodiscard]] bool take_budget(std::size_t bytes) {
    if (bytes > bounds_.body_budget - budget_used_) return false;
    budget_used_ += bytes;
    return true;
  }
  void return_budget(std::size_t bytes) { budget_used_ -= bytes; }

  void forget(std::uint64_t number) { connections_.erase(number); }

 private:
  void arm_tick() {
    tick_.expires_after(std::chrono::milliseconds(100));
    tick_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      on_tick();
    });
  }

  void on_tick() {
    const auto moment = now();
    if (context_.stop.stop_requested() && !stopping_) {
      stopping_ = true;
      stop_began_ = moment;
      asio::error_code ignored;
      acceptor_.close(ignored);
    }
    if (accept_paused_ && !stopping_) {
      accept_paused_ = false;
      accept();
    }
    // A copy: checking may close (and forget) a connection.
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(connections_.size());
    for (const auto& [number, connection] : connections_) all.push_back(connection);
    for (const auto& connection : all) connection->check(moment, stopping_);
    if (stopping_) {
      const bool waiting = std::ranges::any_of(all, [](const auto& c) { return c->in_hand(); });
      // Lines in hand get a moment to be printed and answered; a reader of
      // standard output that stalls cannot hold the stop for longer.
      if (!waiting || moment - stop_began_ > std::chrono::milliseconds(500)) {
        for (const auto& connection : all) connection->close();
        io_.stop();
        return;
      }
    }
    arm_tick();
  }

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || stopping_) return;
      if (error) {
        // Out of descriptors, or a connection that went away at once: the
        // next tick accepts again (a busy loop would spin here).
        accept_paused_ = true;
        return;
      }
      make_room();
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const auto number = next_number_++;
      auto connection = std::make_shared<Connection>(*this, std::move(socket), number,
                                                     request_parser::Limits{}, now());
      connections_.emplace(number, connection);
      connection->start();
      accept();
    });
  }

  // At the cap, the oldest idle connection goes; when none is idle, the
  // oldest still sending its request (none of them waits for a line).
  void make_room() {
    if (connections_.size() < bounds_.max_connections) return;
    std::shared_ptr<Connection> victim;
    for (const auto& [number, connection] : connections_) {
      if (connection->idle()) {
        victim = connection;
        break;
      }
    }
    if (!victim) {
      for (const auto& [number, connection] : connections_) {
        if (connection->phase() == Connection::Phase::Reading) {
          victim = connection;
          break;
        }
      }
    }
    if (victim) victim->close();
  }

  tool::Context& context_;
  std::optional<webhooks::verification::Verifier> shopify_;
  std::optional<webhooks::verification::Verifier> github_;
  Bounds bounds_;
  duplicates::DuplicateWindow window_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer tick_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t next_number_ = 0;
  std::size_t budget_used_ = 0;
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point stop_began_{};
  // Last: destroyed first, so that its thread is gone before what it reports to.
  Printer printer_;
};

std::optional<Answer> Server::handle(Service service, const request_parser::Request& request,
                                     const std::shared_ptr<Connection>& connection) {
  const auto wall = context_.clock != nullptr ? context_.clock->now() : net::system_clock().now();
  const auto headers = [&request](std::string_view name) { return request.header(name); };
  const auto delivery = verifier(service)->verify(headers, request.body, wall);
  if (!delivery) return refuse(service, delivery.error());

  // The key is the signed body's digest: a body sent again under another id,
  // topic or time is the same key; the headers are labels only.
  auto key = duplicates::body_key(service, request.body);
  if (!key) {
    log("cannot hash a delivery (500)");
    return Answer{.status = 500};
  }
  const auto claim = window_.claim(*key, wall);
  if (claim.outcome == duplicates::Claim::Duplicate) return Answer{.status = 200};
  if (claim.outcome == duplicates::Claim::Busy) return Answer{.status = 503, .retry_after = true};

  std::optional<std::string> form;
  if (service == Service::Github && webhooks::events::is_form(request.header("Content-Type").value_or(""))) {
    form = webhooks::events::form_payload(request.body);
    if (!form) {
      window_.release(*key);
      return refuse(service, Refusal::BadBody);
    }
  }
  const auto event = webhooks::events::read_event(*delivery, form ? *form : request.body);
  if (!event) {
    window_.release(*key);
    return refuse(service, Refusal::BadBody);
  }
  std::string line =
      records_json::to_json(*event).dump(-1, ' ', false, records_json::Json::error_handler_t::replace);
  line += '\n';
  const std::weak_ptr<Connection> weak = connection;
  const bool queued = printer_.offer(std::move(line), [this, weak, key = *key, wall](bool printed) {
    // On the printer's thread: the rest happens on the loop's.
    asio::post(io_, [this, weak, key, wall, printed] {
      if (printed) {
        window_.commit(key, wall);
      } else {
        window_.release(key);
        log("cannot write an event to standard output; the sender will deliver it again");
      }
      if (const auto alive = weak.lock()) alive->printed(printed);
    });
  });
  if (!queued) {
    window_.release(*key);
    log("standard output is not taking events; answered 503, the sender will deliver it again");
    return Answer{.status = 503, .retry_after = true};
  }
  return std::nullopt;
}

// A refused request's body is given back at once, and with it the memory the
// allocator would otherwise keep for reuse.
void Connection::release_body() {
  const bool large = parser_.body_capacity() > server_.bounds().free_body;
  parser_ = request_parser::RequestParser(limits_);
  (void)charge();
  if (large) platform::return_free_memory();
}

void Connection::close() {
  if (phase_ == Phase::Closed) return;
  release_body();
  phase_ = Phase::Closed;
  asio::error_code ignored;
  socket_.close(ignored);
  server_.forget(number_);
}

bool Connection::charge() {
  const std::size_t held = parser_.body_capacity();
  const std::size_t wanted = held > server_.bounds().free_body ? held - server_.bounds().free_body : 0;
  if (wanted > charged_) {
    if (!server_.take_budget(wanted - charged_)) return false;
    charged_ = wanted;
  } else if (wanted < charged_) {
    server_.return_budget(charged_ - wanted);
    charged_ = wanted;
  }
  return true;
}

void Connection::resume() {
  if (phase_ != Phase::Reading) return;
  if (!leftover_.empty()) {
    std::string bytes = std::move(leftover_);
    leftover_.clear();
    take(bytes);
    return;
  }
  read();
}

void Connection::read() {
  if (reading_ || phase_ == Phase::Closed) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& error,
                                                                              std::size_t count) {
    self->reading_ = false;
    if (self->phase_ == Phase::Closed) return;
    if (error) {
      // The client went away (or shut its side after a refusal).
      if (self->phase_ != Phase::Handling) self->close();
      return;
    }
    if (self->phase_ == Phase::Closing) {
      self->read();  // dropped: a refused client's remaining bytes
      return;
    }
    self->take(std::string_view(self->buffer_.data(), count));
  });
}

void Connection::take(std::string_view bytes) {
  const bool was_idle = parser_.idle();
  const auto step = parser_.feed(bytes);
  const auto moment = server_.now();
  if (was_idle && !parser_.idle()) since_ = moment;
  if (step.outcome == request_parser::Outcome::Failed) {
    const auto failure = step.failure;
    server_.log("refused a request: " + std::string(request_parser::failure_name(failure)) + " (" +
                std::to_string(request_parser::http_status(failure)) + ")");
    return answer(Answer{.status = request_parser::http_status(failure),
                         .body = std::string(request_parser::failure_name(failure)) + "\n",
                         .close = true});
  }
  if (parser_.headers_done() && !headers_checked_) {
    headers_checked_ = true;
    headers_at_ = moment;
    if (auto refusal = server_.check_headers(parser_.current())) return answer(std::move(*refusal));
  }
  if (!charge()) {
    server_.log("refused a request: the bodies in hand fill the memory set aside for them (503)");
    return answer(Answer{.status = 503, .retry_after = true, .close = true});
  }
  if (parser_.continue_wanted() && !continue_sent_) {
    continue_sent_ = true;
    send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (step.outcome == request_parser::Outcome::NeedMore) return read();

  // A whole request: the rest of the bytes wait for its answer.
  leftover_.assign(bytes.substr(step.consumed));
  const request_parser::Request request = parser_.take();
  headers_checked_ = false;
  continue_sent_ = false;
  close_after_ = !request.keep_alive;
  (void)charge();  // the parser holds no body now: its share goes back
  const auto service = server_.served(request);
  phase_ = Phase::Handling;
  since_ = moment;
  auto result = server_.handle(*service, request, shared_from_this());
  if (result) answer(std::move(*result));
}

void Connection::printed(bool ok) {
  // Answered 503 and closing already when the line took too long.
  if (phase_ != Phase::Handling) return;
  answer(ok ? Answer{.status = 200} : Answer{.status = 500});
}

void Connection::answer(Answer reply) {
  if (phase_ == Phase::Closed || phase_ == Phase::Closing) return;
  if (close_after_) reply.close = true;
  if (reply.close) release_body();
  phase_ = reply.close ? Phase::Closing : Phase::Answering;
  since_ = server_.now();
  send(render(reply));
}

void Connection::send(std::string bytes) {
  outgoing_.push_back(std::move(bytes));
  if (writing_) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outgoing_.front()),
                    [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                      self->writing_ = false;
                      if (self->phase_ == Phase::Closed) return;
                      if (error) return self->close();
                      self->outgoing_.pop_front();
                      self->written();
                    });
}

void Connection::written() {
  if (!outgoing_.empty()) {
    std::string next = std::move(outgoing_.front());
    outgoing_.pop_front();
    return send(std::move(next));
  }
  switch (phase_) {
    case Phase::Closing:
      return linger();
    case Phase::Answering:
      // The answer to the request in hand went out: the next one may come.
      phase_ = Phase::Reading;
      since_ = server_.now();
      return resume();
    case Phase::Handling:
      return;  // an interim 100 went out after the body came
    case Phase::Reading:
      // An interim 100: reading goes on (it is under way already).
      if (!reading_) resume();
      return;
    case Phase::Closed:
      return;
  }
}

// After a refusal: no more answers, and what the client still sends is read
// and dropped for a moment, so that it gets the refusal rather than a reset.
void Connection::linger() {
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  since_ = server_.now();
  leftover_.clear();
  read();
}

void Connection::check(Clock::time_point now, bool stopping) {
  const Bounds& bounds = server_.bounds();
  if (phase_ == Phase::Closed) return;
  if (stopping && !in_hand()) return close();
  switch (phase_) {
    case Phase::Reading: {
      if (writing_ && now - since_ > bounds.answer_time) return close();
      if (idle()) {
        if (now - since_ > bounds.idle_time) close();
        return;
      }
      const bool late =
          parser_.headers_done()
              ? now - headers_at_ > bounds.body_grace + std::chrono::seconds(parser_.body_bytes() / bounds.min_rate)
              : now - since_ > bounds.header_time;
      if (late) answer(Answer{.status = 408, .body = "request timeout\n", .close = true});
      return;
    }
    case Phase::Handling:
      // The line stays queued: printed later, its event is remembered, and
      // the sender's next delivery of it is a duplicate.
      if (now - since_ > bounds.print_time) {
        server_.log("an event waited too long for standard output; answered 503, the sender will deliver it again");
        answer(Answer{.status = 503, .retry_after = true, .close = true});
      }
      return;
    case Phase::Answering:
      if (now - since_ > bounds.answer_time) close();
      return;
    case Phase::Closing:
      if (now - since_ > (writing_ ? bounds.answer_time : bounds.linger_time)) close();
      return;
    case Phase::Closed:
      return;
  }
}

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

  platform::report_write_failures();
  Server server(context, verifiers[0], verifiers[1]);
  const auto port = server.bind(settings->address, settings->port);
  const std::string host =
      settings->address.find(':') != std::string::npos ? "[" + settings->address + "]" : settings->address;
  if (!port) {
    context.err << PROGRAM << "cannot listen on " << host << ":" << settings->port
                << " (address not available, or the port is taken)\n";
    return static_cast<int>(ExitCode::Failure);
  }
  server.log("listening on http://" + host + ":" + std::to_string(*port) + " (" +
             (server.verifier(Service::Shopify) ? "POST /shopify" : "") +
             (server.verifier(Service::Shopify) && server.verifier(Service::Github) ? ", " : "") +
             (server.verifier(Service::Github) ? "POST /github" : "") + ")");
  const bool served = server.serve();
  if (!context.stop.stop_requested() && !served) {
    server.log("the server ended on an error");
    return static_cast<int>(ExitCode::Failure);
  }
  server.log("stopped");
  return static_cast<int>(ExitCode::Ok);
}

}  // namespace integrations::cli::listen
