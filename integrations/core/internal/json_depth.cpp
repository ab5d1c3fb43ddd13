#include "integrations/core/internal/json_depth.hpp"

#include <vector>

namespace integrations::core::json_depth {
namespace {

// A container being walked: the next child to visit and the end.
struct OpenContainer {
  Json::const_iterator next;
  Json::const_iterator end;
  bool is_object = false;
  bool first = true;
};

std::string write_scalar(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool nested_deeper_than(const Json& document, std::size_t bound) {
  if (!document.is_structured()) return false;
  if (bound == 0) return true;
  // open.size() is the depth of the innermost open container.
  std::vector<OpenContainer> open;
  open.push_back({document.cbegin(), document.cend()});
  while (!open.empty()) {
    OpenContainer& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    const Json& child = *top.next;
    ++top.next;
    if (!child.is_structured()) continue;
    if (open.size() >= bound) return true;
    open.push_back({child.cbegin(), child.cend()});
  }
  return false;
}

std::string write_compact(const Json& document) {
  std::string out;
  std::vector<OpenContainer> open;
  // Writes a scalar whole, or opens a container for the loop below.
  auto begin_value = [&](const Json& value) {
    if (value.is_object()) {
      out += '{';
      open.push_back({value.cbegin(), value.cend(), true});
    } else if (value.is_array()) {
      out += '[';
      open.push_back({value.cbegin(), value.cend(), false});
    } else {
      out += write_scalar(value);
    }
  };
  begin_value(document);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    if (top.next == top.end) {
      out += top.is_object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    const auto current = top.next++;
    if (top.is_object) {
      out += write_scalar(Json(current.key()));
      out += ':';
    }
    begin_value(*current);  // may grow `open`; `top` is not used after this
  }
  return out;
}

}  // namespace integrations::core::json_depth
