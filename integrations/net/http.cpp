/*
 * Implements the HTTP value types: method and failure names, the idempotency default, the ordered
 * header list, and renderings that redact secret header values and show bodies only by size. Every
 * header-name comparison goes through same_name, which folds only A to Z, so bytes outside ASCII
 * compare exactly and the locale plays no part. Headers keeps its fields in a vector: add appends,
 * set removes and then appends, so a replaced field moves to the end, and get scans from the
 * front.
 */
#include "integrations/net/http.hpp"

#include <algorithm>
#include <array>

#include "integrations/core/text.hpp"

namespace integrations::net {
namespace {

// The names whose values the Headers rendering replaces with <redacted>, matched in any ASCII case
// through same_name.
constexpr std::array<std::string_view, 2> SECRET_HEADERS = {"X-Shopify-Access-Token",
                                                            "Authorization"};

bool same_name(std::string_view left, std::string_view right) noexcept {
  // The lengths must match first, so "Link" and "Lınk" differ by size alone, because the dotless i
  // takes two bytes in UTF-8.
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    // Only bytes 'A' to 'Z' are shifted; every other byte, including bytes of 0x80 and above,
    // compares unchanged.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(left[index]) != lower(right[index])) return false;
  }
  return true;
}

}  // namespace

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only for a value outside the six enumerators.
  return "GET";
}

std::ostream& operator<<(std::ostream& out, Method method) { return out << method_name(method); }

std::ostream& operator<<(std::ostream& out, Idempotency idempotency) {
  return out << (idempotency == Idempotency::Idempotent ? "idempotent" : "not_idempotent");
}

Idempotency idempotency_of(const Request& request) noexcept {
  // An explicit idempotency wins over the method, so a POST marked Idempotent counts as
  // idempotent.
  if (request.idempotency) return *request.idempotency;
  // With none given, POST and PATCH are not idempotent, and GET, HEAD, PUT and DELETE are.
  return request.method == Method::Post || request.method == Method::Patch ? Idempotency::NotIdempotent
                                                                            : Idempotency::Idempotent;
}

bool is_secret_header(std::string_view name) noexcept {
  return std::ranges::any_of(SECRET_HEADERS,
                             [&](std::string_view secret) { return same_name(secret, name); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing first puts the new field at the end: {Link a, Content-Type, link b}.set("LINK",
  // "<c>") leaves {Content-Type, LINK <c>}.
  remove(name);
  add(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  // erase_if returns how many fields matched in any case, which may be zero.
  return static_cast<std::size_t>(
      std::erase_if(fields_, [&](const Field& field) { return same_name(field.first, name); }));
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
  for (const auto& [field_name, value] : fields_) {
    // The view points into the stored string, so it is invalidated when that field is removed or
    // when a later add reallocates the vector.
    if (same_name(field_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field_name, value] : fields_) {
    // Values come in insertion order; the vector is empty when no name matches.
    if (same_name(field_name, name)) values.emplace_back(value);
  }
  return values;
}

std::ostream& operator<<(std::ostream& out, const Headers& headers) {
  out << '{';
  bool first = true;
  for (const auto& [name, value] : headers.fields()) {
    if (!first) out << ", ";
    first = false;
    out << core::text::quoted(name) << ": ";
    // Only the value is hidden; the name is printed as it was given, for example "AUTHORIZATION":
    // <redacted>.
    if (is_secret_header(name)) {
      out << "<redacted>";
    } else {
      out << core::text::quoted(value);
    }
  }
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const Request& request) {
  // The body appears only as its size; idempotency, cancel, stall_timeout and body_sink are not
  // rendered.
  return out << "Request{" << request.method << ' ' << core::text::quoted(request.url)
             << ", headers: " << request.headers << ", body: " << request.body.size()
             << " bytes, connect_timeout: " << request.connect_timeout.count()
             << "ms, total_timeout: " << request.total_timeout.count() << "ms}";
}

std::ostream& operator<<(std::ostream& out, const Response& response) {
  return out << "Response{" << response.status << ", headers: " << response.headers
             << ", body: " << response.body.size() << " bytes}";
}

std::string_view failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::ConnectFailed: return "connect_failed";
    case FailureKind::TimedOut: return "timed_out";
    case FailureKind::TlsRefused: return "tls_refused";
    case FailureKind::ProtocolError: return "protocol_error";
    case FailureKind::BodyTooLarge: return "body_too_large";
    case FailureKind::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the six enumerators.
  return "protocol_error";
}

std::ostream& operator<<(std::ostream& out, FailureKind kind) { return out << failure_kind_name(kind); }

std::ostream& operator<<(std::ostream& out, const TransportFailure& failure) {
  return out << "TransportFailure{" << failure.kind << ", " << core::text::quoted(failure.message)
             << '}';
}

}  // namespace integrations::net
