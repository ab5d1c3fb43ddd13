/*
 * Reads a GraphQL document only far enough to build a tree of response keys for each selection
 * set. It then walks a JSON answer alongside that tree and lists, as JSON pointers, the object
 * members not selected at their place. Reader keeps one current token, moved on by advance().
 * operation() skips the operation header, and selection_set() recurses into nested sets, merging
 * inline fragments into their enclosing level. collect() passes through arrays with the same
 * selection and descends into objects by key.
 */
#include "integrations/testing/graphql_shape.hpp"

#include <cctype>
#include <map>

namespace integrations::tests {
namespace {

using core::json_access::Json;

// What a selection set asks for: response keys and what they select below.
struct Selection {
  // Keyed by response key, which is the alias when one is given, so repeated fields merge into one
  // entry.
  std::map<std::string, Selection, std::less<>> fields;
};

class Reader {
 public:
  // Reads the first token at once, so token_ is valid before any parse method runs.
  explicit Reader(std::string_view text) : text_(text) { advance(); }

  // The operation's top selection set, after its name and variables.
  std::expected<Selection, std::string> operation() {
    // Skips tokens up to a "{" outside parentheses, so braces in variable defaults are not taken
    // for the selection set. For example, in "query Q($a: In = {x: 1}) { a }" it stops at the "{"
    // before a.
    int parentheses = 0;
    while (!token_.empty() && !(token_ == "{" && parentheses == 0)) {
      if (token_ == "(") ++parentheses;
      if (token_ == ")") --parentheses;
      advance();
    }
    Selection top;
    if (auto read = selection_set(top); !read) return std::unexpected(read.error());
    return top;
  }

 private:
  std::expected<void, std::string> selection_set(Selection& into) {
    // The offset is where the unexpected token starts in the document.
    if (token_ != "{") return std::unexpected("expected '{' at offset " + std::to_string(start_));
    advance();
    while (token_ != "}") {
      if (token_.empty()) return std::unexpected(std::string("unclosed selection set"));
      // An inline fragment's type condition is dropped and its fields go into the same Selection,
      // so all fragments on one level merge.
      if (token_ == "...") {
        advance();
        if (token_ != "on") return std::unexpected(std::string("named fragments are not read"));
        advance();  // "on"
        advance();  // the type condition
        skip_directives();
        if (auto read = selection_set(into); !read) return read;
        continue;
      }
      std::string key(token_);
      advance();
      if (token_ == ":") {
        // key already holds the alias, which is the name the answer uses, so the field's real name
        // is skipped.
        advance();  // the field's name; the answer uses the alias
        advance();
      }
      if (token_ == "(") skip_balanced("(", ")");
      skip_directives();
      // The entry is made even for a leaf, with an empty field map. An object found below a leaf
      // therefore has all its members listed.
      Selection& field = into.fields[key];
      if (token_ == "{") {
        if (auto read = selection_set(field); !read) return read;
      }
    }
    // Consumes the closing "}".
    advance();
    return {};
  }

  // Each directive is "@", a name and optional arguments.
  void skip_directives() {
    while (token_ == "@") {
      advance();
      advance();
      if (token_ == "(") skip_balanced("(", ")");
    }
  }

  // Starts on the opening token and stops after its matching close by counting depth. It also
  // stops at the end of the text.
  void skip_balanced(std::string_view open, std::string_view close) {
    int depth = 0;
    do {
      if (token_ == open) ++depth;
      if (token_ == close) --depth;
      advance();
    } while (depth > 0 && !token_.empty());
  }

  // The next token: a name, a number, a string (quotes included), "..." or
  // one punctuation character. Commas, white space and comments are skipped.
  void advance() {
    while (position_ < text_.size()) {
      const char character = text_[position_];
      if (character == '#') {
        while (position_ < text_.size() && text_[position_] != '\n') ++position_;
      } else if (character == ',' || std::isspace(static_cast<unsigned char>(character)) != 0) {
        ++position_;
      } else {
        break;
      }
    }
    start_ = position_;
    if (position_ >= text_.size()) {
      token_ = {};
      return;
    }
    const char first = text_[position_];
    if (text_.substr(position_, 3) == "...") {
      position_ += 3;
    } else if (first == '"') {
      ++position_;
      while (position_ < text_.size() && text_[position_] != '"') {
        // A backslash skips two characters, so \" does not end the string.
        position_ += text_[position_] == '\\' ? std::size_t{2} : std::size_t{1};
      }
      // min keeps position_ inside the text when a string is never closed.
      position_ = std::min(position_ + 1, text_.size());
    } else if (std::isalnum(static_cast<unsigned char>(first)) != 0 || first == '_' ||
               first == '-') {
      ++position_;
      while (position_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[position_])) != 0 ||
              text_[position_] == '_' || text_[position_] == '.')) {
        ++position_;
      }
    } else {
      // Any other character is a token of its own.
      ++position_;
    }
    // token_ views the document text, which must outlive the Reader.
    token_ = text_.substr(start_, position_ - start_);
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t start_ = 0;
  std::string_view token_;
};

void collect(const Selection& selection, const Json& value, const std::string& pointer,
             std::vector<std::string>& unselected) {
  // Each array element gets its index added to the pointer and is checked against the same
  // selection.
  if (value.is_array()) {
    for (std::size_t index = 0; index < value.size(); ++index) {
      collect(selection, value[index], pointer + "/" + std::to_string(index), unselected);
    }
    return;
  }
  // Scalars and null end the walk without adding anything.
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string member_pointer = pointer + "/" + key;
    const auto found = selection.fields.find(key);
    if (found == selection.fields.end()) {
      // An unselected member is reported once and its contents are not visited.
      unselected.push_back(member_pointer);
      continue;
    }
    collect(found->second, member, member_pointer, unselected);
  }
}

}  // namespace

// The empty pointer stands for data itself, so results look like "/items/0/id". An unreadable
// document gives an error instead.
std::expected<std::vector<std::string>, std::string> unselected_members(std::string_view document,
                                                                        const Json& data) {
  Reader reader(document);
  const auto top = reader.operation();
  if (!top) return std::unexpected(top.error());
  std::vector<std::string> unselected;
  collect(*top, data, "", unselected);
  return unselected;
}

}  // namespace integrations::tests
