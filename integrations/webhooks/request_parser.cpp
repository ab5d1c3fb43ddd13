/*
 * Parses HTTP/1.1 and HTTP/1.0 requests incrementally from whatever bytes arrive. feed drives a
 * state machine through the request line and header lines, then either a fixed-length body or
 * chunk-size lines, chunk data and trailers, keeping partial lines in line_. Along the way it
 * enforces the Limits on header bytes, field count, chunk-line length and body size. Each
 * rejection goes through fail, which drops the buffered data and leaves the parser in Failed, and
 * http_status maps each Failure to a response status. Once feed reports Complete, take hands over
 * the Request and resets the parsing state for the next request on the connection.
 */
#include "integrations/webhooks/request_parser.hpp"

#include <algorithm>
#include <charconv>

namespace integrations::webhooks::request_parser {
namespace {

// The character set allowed in HTTP methods and field names: letters, digits and the listed
// punctuation. Space, the colon and every other character are refused.
bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A field value's bytes: anything but NUL, CR and LF, which the standard
// requires refusing. Other control characters are left to the reader of the
// value (the verifier refuses them in the headers it reads), so that a bad
// signature header is still refused as a bad signature.
bool is_value_char(unsigned char c) noexcept { return c != 0 && c != '\r' && c != '\n'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view left, std::string_view right) noexcept {
  return left.size() == right.size() &&
         std::ranges::equal(left, right, [](char a, char b) { return lower(a) == lower(b); });
}

// Strips only spaces and tabs, the optional white space allowed around field values and list
// items.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list `value` holds `token` (without regard to case).
bool list_has(std::string_view value, std::string_view token) noexcept {
  // Example: the value "keep-alive, Close" with the token "close". The first item does not match,
  // the text up to and including the comma is dropped, and the trimmed "Close" then matches.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equal_ignoring_case(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The trailing return covers a value outside the enumerators, which the switch cannot reach.
int http_status(Failure failure) noexcept {
  switch (failure) {
    case Failure::BadRequest: return 400;
    case Failure::HeadersTooLarge: return 431;
    case Failure::BodyTooLarge: return 413;
    case Failure::ExpectationFailed: return 417;
  }
  return 400;
}

std::string_view failure_name(Failure failure) noexcept {
  switch (failure) {
    case Failure::BadRequest: return "bad request";
    case Failure::HeadersTooLarge: return "headers too large";
    case Failure::BodyTooLarge: return "body too large";
    case Failure::ExpectationFailed: return "expectation failed";
  }
  return "bad request";
}

std::ostream& operator<<(std::ostream& out, Failure failure) { return out << failure_name(failure); }

// Returns the first field with that name, compared without regard to case. Later duplicates stay
// in headers but are never returned here.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Returns the target up to the query. With no '?', find gives npos and substr takes the whole
// target.
std::string_view Request::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

RequestParser::RequestParser(Limits limits) : limits_(limits) {}

bool RequestParser::headers_done() const noexcept {
  return state_ != State::RequestLine && state_ != State::HeaderLine && state_ != State::Failed;
}

// True while an HTTP/1.1 request that asked for 100-continue has finished its headers and neither
// a body byte nor part of a chunk line has arrived. This lets the caller send the interim response
// before the client sends the body.
bool RequestParser::continue_wanted() const noexcept {
  return expect_continue_ && headers_done() && state_ != State::Complete && request_.body.empty() &&
         (state_ == State::Body || state_ == State::ChunkSize) && line_.empty();
}

bool RequestParser::idle() const noexcept { return !started_; }

// Moves the request out and puts the parser back at RequestLine with empty buffers and counters,
// so a pipelined next request starts fresh.
Request RequestParser::take() {
  Request request = std::move(request_);
  request_ = Request{};
  state_ = State::RequestLine;
  line_.clear();
  header_bytes_ = 0;
  fields_ = 0;
  remaining_ = 0;
  started_ = false;
  expect_continue_ = false;
  chunked_ = false;
  return request;
}

// Frees the buffers' memory as well as clearing them, so a rejected large request keeps no
// allocation. Later calls to feed keep returning Failed with the same failure.
Step RequestParser::fail(std::size_t consumed, Failure failure) {
  state_ = State::Failed;
  failure_ = failure;
  line_.clear();
  line_.shrink_to_fit();
  request_.body.clear();
  request_.body.shrink_to_fit();
  return {consumed, Outcome::Failed, failure};
}

// Expects exactly a method, a space, a target, a space and a version. The target must start with
// '/' and hold only visible ASCII. A third space ends up inside the version and makes it unknown.
// The version also sets the default keep_alive: on for 1.1, off for 1.0.
std::optional<Failure> RequestParser::request_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return Failure::BadRequest;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return Failure::BadRequest;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method)) return Failure::BadRequest;
  if (target.empty() || target.front() != '/' ||
      !std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; })) {
    return Failure::BadRequest;
  }
  if (version == "HTTP/1.1") {
    request_.minor_version = 1;
    request_.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    request_.minor_version = 0;
    request_.keep_alive = false;
  } else {
    return Failure::BadRequest;
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  return std::nullopt;
}

std::optional<Failure> RequestParser::header_line(std::string_view line) {
  // A line that starts with white space would continue the previous field (obsolete line folding),
  // so it is refused.
  if (line.front() == ' ' || line.front() == '\t') return Failure::BadRequest;  // folded line
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return Failure::BadRequest;
  const std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return Failure::BadRequest;  // white space before the colon included
  const std::string_view raw_value = line.substr(colon + 1);
  if (!std::ranges::all_of(raw_value, [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
    return Failure::BadRequest;
  }
  // Trailer fields count towards max_headers too, because only take resets fields_.
  if (++fields_ > limits_.max_headers) return Failure::HeadersTooLarge;
  if (state_ == State::Trailer) return std::nullopt;  // trailers are checked, counted and dropped
  request_.headers.emplace_back(std::string(name), std::string(trim(raw_value)));
  return std::nullopt;
}

// Runs once, at the blank line. It checks the framing fields against each other and picks the
// state the body is read in.
std::optional<Failure> RequestParser::headers_end() {
  std::optional<std::uint64_t> length;
  std::size_t encodings = 0;
  bool chunked = false;
  for (const auto& [name, value] : request_.headers) {
    if (equal_ignoring_case(name, "content-length")) {
      // Example: a 20-digit value is BodyTooLarge, while "12a" or an empty value is BadRequest.
      // Any value of at most 19 digits fits a uint64, so from_chars cannot overflow.
      if (value.empty() || value.size() > 19 ||
          !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        // 20 digits and more are a length no body under the cap has.
        if (!value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
          return Failure::BodyTooLarge;
        }
        return Failure::BadRequest;
      }
      std::uint64_t parsed = 0;
      std::from_chars(value.data(), value.data() + value.size(), parsed);
      // Repeated Content-Length fields are accepted only when they agree.
      if (length && *length != parsed) return Failure::BadRequest;
      length = parsed;
    } else if (equal_ignoring_case(name, "transfer-encoding")) {
      ++encodings;
      chunked = equal_ignoring_case(value, "chunked");
    } else if (equal_ignoring_case(name, "connection")) {
      if (list_has(value, "close")) request_.keep_alive = false;
      else if (request_.minor_version == 0 && list_has(value, "keep-alive")) request_.keep_alive = true;
    } else if (equal_ignoring_case(name, "expect")) {
      // Any Expect other than 100-continue is refused with status 417. On HTTP/1.0 the expectation
      // is accepted, but no interim response is wanted.
      if (!equal_ignoring_case(value, "100-continue")) return Failure::ExpectationFailed;
      expect_continue_ = request_.minor_version == 1;
    }
  }
  if (encodings > 0) {
    // A transfer coding is accepted only as one field whose whole value is "chunked", with no
    // Content-Length, and not on HTTP/1.0. A list such as "gzip, chunked" is therefore refused.
    if (encodings > 1 || !chunked || length || request_.minor_version == 0) return Failure::BadRequest;
    chunked_ = true;
    state_ = State::ChunkSize;
    return std::nullopt;
  }
  if (length && *length > limits_.max_body) return Failure::BodyTooLarge;
  // With neither chunking nor a Content-Length, the body is empty and the request completes at
  // once.
  remaining_ = length.value_or(0);
  if (remaining_ > 0) {
    request_.body.reserve(static_cast<std::size_t>(remaining_));
    state_ = State::Body;
  } else {
    state_ = State::Complete;
  }
  return std::nullopt;
}

// A chunk-size line holds hex digits and optional trailing blanks, then optional extensions after
// ';'. The extensions are only checked for forbidden bytes and are otherwise ignored.
std::optional<Failure> RequestParser::chunk_size(std::string_view line) {
  const auto semicolon = line.find(';');
  std::string_view digits = line.substr(0, semicolon);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) {
        return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
      })) {
    return Failure::BadRequest;
  }
  if (semicolon != std::string_view::npos &&
      !std::ranges::all_of(line.substr(semicolon + 1),
                           [](char c) { return is_value_char(static_cast<unsigned char>(c)); })) {
    return Failure::BadRequest;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Once leading zeros are gone, 16 or more hex digits mean at least 2^60, more than any body cap.
  // Fifteen digits fit a uint64, so from_chars cannot overflow.
  if (digits.size() > 15) return Failure::BodyTooLarge;
  std::uint64_t size = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  // These size checks keep body.size() at or below max_body, so the subtraction cannot wrap.
  // Example: with max_body 1000 and 900 bytes held, a chunk of 0x65 (101 bytes) is BodyTooLarge.
  if (size > limits_.max_body - request_.body.size()) return Failure::BodyTooLarge;
  // A zero-size chunk is the last one; trailer fields and the final blank line follow it.
  if (size == 0) {
    state_ = State::Trailer;
  } else {
    remaining_ = size;
    state_ = State::ChunkData;
  }
  return std::nullopt;
}

// A chunked body grows geometrically, but never past the cap: the memory
// held for a body is at most max_body.
void RequestParser::append_body(std::string_view bytes) {
  std::string& body = request_.body;
  const std::size_t needed = body.size() + bytes.size();
  if (needed > body.capacity()) {
    const std::size_t doubled = std::max<std::size_t>(body.capacity() * 2, 4096);
    // A fresh string takes exactly the capacity asked (reserve() on the old
    // one would round up to twice its capacity, past the cap).
    std::string grown;
    // Example with max_body 10000: an empty body grows to 4096, then 8192, then 10000 instead of
    // 16384, unless a single append needs more than that.
    grown.reserve(std::max(needed, std::min(doubled, limits_.max_body)));
    grown.append(body);
    body.swap(grown);
  }
  body.append(bytes);
}

// Uses only as many bytes as the current request needs and reports how many it used, so the bytes
// of a pipelined next request stay with the caller. Header and chunk lines may arrive split across
// calls; body bytes are copied straight through.
Step RequestParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    switch (state_) {
      case State::Complete:
        return {used, Outcome::Complete};
      case State::Failed:
        return {used, Outcome::Failed, failure_};
      case State::Body:
      case State::ChunkData: {
        // Takes the smaller of what the body or chunk still needs and what is left of the input. A
        // finished chunk still owes its CRLF, which is read in ChunkDataEnd.
        const std::size_t take_now =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
        append_body(bytes.substr(used, take_now));
        used += take_now;
        remaining_ -= take_now;
        if (remaining_ == 0) state_ = state_ == State::Body ? State::Complete : State::ChunkDataEnd;
        break;
      }
      case State::RequestLine:
      case State::HeaderLine:
      case State::Trailer:
      case State::ChunkSize:
      case State::ChunkDataEnd: {
        started_ = true;
        const std::string_view rest = bytes.substr(used);
        const auto newline = rest.find('\n');
        const std::string_view piece = rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
        const bool header_part = state_ == State::RequestLine || state_ == State::HeaderLine || state_ == State::Trailer;
        // The request line, the header lines and the trailers share one byte budget: header_bytes_
        // counts finished lines, and line_ holds the unfinished one. Chunk-size and chunk-end
        // lines each have their own per-line limit instead.
        const std::size_t limit = header_part ? limits_.max_header_bytes - std::min(header_bytes_, limits_.max_header_bytes)
                                              : limits_.max_chunk_line;
        if (line_.size() + piece.size() > limit) {
          // The check comes before buffering, so line_ never grows past the limit, even while the
          // newline has not arrived.
          return fail(used, header_part ? Failure::HeadersTooLarge : Failure::BadRequest);
        }
        line_.append(piece);
        used += piece.size();
        // With no newline yet, the piece stays in line_ and the input is used up, so the loop ends
        // and NeedMore is returned.
        if (newline == std::string_view::npos) break;
        if (header_part) header_bytes_ += line_.size();
        // A line ends with CRLF; any other CR or LF in it is refused.
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(used, Failure::BadRequest);
        const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
        if (line.find('\r') != std::string_view::npos) return fail(used, Failure::BadRequest);
        std::optional<Failure> failure;
        switch (state_) {
          case State::RequestLine:
            // Empty lines before the request line are skipped.
            if (!line.empty()) {
              failure = request_line(line);
              if (!failure) state_ = State::HeaderLine;
            }
            break;
          case State::HeaderLine:
            failure = line.empty() ? headers_end() : header_line(line);
            break;
          case State::Trailer:
            if (line.empty()) state_ = State::Complete;
            else failure = header_line(line);
            break;
          case State::ChunkSize:
            failure = chunk_size(line);
            break;
          case State::ChunkDataEnd:
            // Chunk data must be followed directly by CRLF; any other text here means the declared
            // size did not match the data.
            if (!line.empty()) failure = Failure::BadRequest;
            else state_ = State::ChunkSize;
            break;
          default:
            break;
        }
        line_.clear();
        if (failure) return fail(used, *failure);
        break;
      }
    }
  }
  // The loop can end with the input used up exactly as the request completes or fails, so the
  // state is checked again here. An empty input returns the current outcome with nothing used.
  if (state_ == State::Complete) return {used, Outcome::Complete};
  if (state_ == State::Failed) return {used, Outcome::Failed, failure_};
  return {used, Outcome::NeedMore};
}

}  // namespace integrations::webhooks::request_parser
