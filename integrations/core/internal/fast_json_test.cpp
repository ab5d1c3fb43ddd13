#include "integrations/core/internal/fast_json.hpp"

#include <string>
#include <thread>
#include <vector>

#include "integrations/testing/test_support.hpp"

#ifndef INTEGRATIONS_NO_FAST_READER

namespace integrations::core::fast_json::tests {
namespace {

namespace json = core::json_access;

// What reading `text` gives: "tape:" or "document:" and the compact form of
// the value json_access sees, or "error:" and the description.
std::string read_back(json::ReceivedText text) {
  return read(
      text,
      [](auto root) {
        const std::string path =
            std::is_same_v<decltype(root), Value> ? "tape:" : "document:";
        if constexpr (std::is_same_v<decltype(root), Value>) {
          return path + json::to_document(root).dump();
        } else {
          return path + root->dump();
        }
      },
      [](std::string error) { return "error:" + error; });
}

}  // namespace

TEST_CASE("core::fast_json::tests::every_text_reads_as_the_document_reader_reads_it") {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string deepest = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
  const Case cases[] = {
      {R"({"b": [1, -1, 1.0, 1e0, true, null, "x"], "a": {}})",
       R"(tape:{"a":{},"b":[1,-1,1.0,1.0,true,null,"x"]})"},
      // The last of duplicate keys, as the document keeps it.
      {R"({"a": 1, "a": 2})", R"(tape:{"a":2})"},
      {"18446744073709551615", "tape:18446744073709551615"},
      {"-9223372036854775808", "tape:-9223372036854775808"},
      // Refused by the tape, read by the document reader as before.
      {"18446744073709551616", "document:1.8446744073709552e+19"},
      {"-9223372036854775809", "document:-9.223372036854776e+18"},
      {"\xef\xbb\xbf[1]", "document:[1]"},
      {deepest, "tape:" + json::parse(deepest)->dump()},
      // Refused by both, with the document reader's description.
      {"[" + deepest + "]", "error:document nested deeper than 256 levels"},
      {"1e400", "error:" + json::parse("1e400").error()},
      {"", "error:" + json::parse("").error()},
      {"\"\\udc00\"", "error:" + json::parse("\"\\udc00\"").error()},
      {"\"\xff\"", "error:" + json::parse("\"\xff\"").error()},
      {"{\"a\":1}\0{}"s, "error:" + json::parse("{\"a\":1}\0{}"s).error()},
      {"[1,]", "error:" + json::parse("[1,]").error()},
  };
  for (const auto& [text, expected] : cases) {
    CAPTURE(core::text::quoted(text));
    CHECK(read_back(text) == expected);
  }
}

TEST_CASE("core::fast_json::tests::tape_values_follow_the_access_rules") {
  const std::string text = R"({"data": {"items": [{"id": "a"}, {"id": "b"}], "a/b": 1, "m~n": 2,
      "": 3, "n": -5, "u": 4294967296, "f": 1.0, "t": true, "z": null, "k": "v", "k": 7}})";
  const auto document = json::parse(text);
  REQUIRE_VALUE(document, "should parse");
  const int checked = read(
      text,
      [&document](auto root) {
        if constexpr (!std::is_same_v<decltype(root), Value>) {
          return 0;  // the tape should have read this text
        } else {
        for (const char* pointer :
             {"/data/items/1/id", "/data/items/0", "/data/a~1b", "/data/m~0n", "/data/",
              "/data/items/01", "/data/items/-", "/data/items/2", "/data/items/ 1",
              "/data/items/0/id/x", "/data/m~2n", "data", "", "/data/n", "/data/u",
              "/data/f", "/data/t", "/data/z", "/data/k", "/data/missing"}) {
          CAPTURE(pointer);
          const auto on_tape = json::at_pointer(root, pointer);
          const json::Json* in_document = json::at_pointer(*document, pointer);
          REQUIRE(json::is_present(on_tape) == (in_document != nullptr));
          if (in_document == nullptr) continue;
          CHECK(json::to_document(on_tape) == *in_document);
          CHECK(json::kind_name(on_tape) == json::kind_name(*in_document));
          CHECK(json::text(on_tape) == json::text(in_document));
          CHECK(json::boolean(on_tape) == json::boolean(in_document));
          CHECK(json::is_null(on_tape) == json::is_null(in_document));
          CHECK(json::integer<std::uint32_t>(on_tape) == json::integer<std::uint32_t>(in_document));
          CHECK(json::integer<std::int8_t>(on_tape) == json::integer<std::int8_t>(in_document));
          CHECK(json::clamped_integer<std::int32_t>(on_tape) ==
                json::clamped_integer<std::int32_t>(in_document));
          CHECK(json::clamped_integer<std::uint8_t>(on_tape) ==
                json::clamped_integer<std::uint8_t>(in_document));
        }
        // Members come in the order of the text, duplicates included.
        std::string keys;
        if (const auto members = json::object(json::member(root, "data"))) {
          for (const auto& [key, value] : *members) keys.append(key).append(",");
        }
        CHECK(keys == "items,a/b,m~n,,n,u,f,t,z,k,k,");
        return 1;
        }
      },
      [](std::string) { return 0; });
  CHECK(checked == 1);
}

TEST_CASE("core::fast_json::tests::reads_nest_and_the_document_path_can_be_forced") {
  // A read inside another read's reader gets buffers of its own.
  const std::string inner = read(
      R"({"outer": "{\"inner\": \"x\"}"})",
      [](auto root) {
        const std::string nested(json::text(json::member(root, "outer")).value_or(""));
        return read(
            nested, [](auto inner_root) { return json::owned_text(json::member(inner_root, "inner")).value_or(""); },
            [](std::string error) { return error; });
      },
      [](std::string error) { return error; });
  CHECK(inner == "x");
  {
    const DocumentPathOnly document_path;
    CHECK(read_back("[1]") == "document:[1]");
  }
  CHECK(read_back("[1]") == "tape:[1]");
  // Texts of growing sizes, the last beyond what a thread keeps, and a small
  // one after them: each is read whole, on the tape. Buffers grown for a
  // larger text keep the nesting bound: a text too deep read after each is
  // refused as the document reader refuses it.
  const std::string too_deep =
      std::string(json::MAX_DEPTH + 1, '[') + std::string(json::MAX_DEPTH + 1, ']');
  const auto string_length = [](const std::string& text) {
    return read(
        text,
        [](auto root) {
          const bool on_tape = std::is_same_v<decltype(root), Value>;
          const auto value = json::text(json::at_pointer(root, "/0"));
          return on_tape && value ? value->size() : std::size_t{0};
        },
        [](std::string) { return std::size_t{0}; });
  };
  for (const std::size_t size : {std::size_t{2} << 20, std::size_t{3} << 20, Tape::REUSED_LIMIT,
                                 std::size_t{10}}) {
    CAPTURE(size);
    CHECK(string_length("[\"" + std::string(size, 'x') + "\"]") == size);
    CHECK(read_back(too_deep) == "error:document nested deeper than 256 levels");
  }
}

TEST_CASE("core::fast_json::tests::threads_reading_at_once_each_get_their_own_text") {
  // More threads than the pool keeps sets, each reading texts of its own of
  // several sizes, and ending while others still read.
  constexpr int THREADS = static_cast<int>(Tape::KEPT_SETS) * 2 + 1;
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int index = 0; index < THREADS; ++index) {
    threads.emplace_back([index, &failures] {
      for (int round = 0; round < 40; ++round) {
        const std::string mark = std::to_string(index) + ":" + std::to_string(round);
        const std::size_t filler = (round % 4 == 0) ? std::size_t{1} << 20 : 100;
        const std::string text =
            R"({"mark": ")" + mark + R"(", "filler": ")" + std::string(filler, 'x') + R"("})";
        const std::string read_mark = read(
            text, [](auto root) { return json::owned_text(json::member(root, "mark")).value_or(""); },
            [](std::string error) { return error; });
        if (read_mark != mark) {
          failures[static_cast<std::size_t>(index)] = "read " + read_mark + " for " + mark;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) CHECK(failure.empty());
}

TEST_CASE("core::fast_json::tests::a_text_read_in_place_ends_at_its_length") {
  // A std::string with room after it is read where it is. What lies in that
  // room (here the rest of a longer text, left behind by resize) must never
  // complete, extend or spoil the text.
  struct Case {
    std::string text;
    std::string left_after;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"a": "b)", R"("})", "error:" + json::parse(R"({"a": "b)").error()},
      {"[12", "34]", "error:" + json::parse("[12").error()},
      {"12", "34", "tape:12"},
      {"tru", "e", "error:" + json::parse("tru").error()},
      {R"(["x"])", R"(, "y"])", R"(tape:["x"])"},
      {R"({"k": "\u00e9"})", "\xff\xfe", R"(tape:{"k":"é"})"},
  };
  for (const auto& [text, left_after, expected] : cases) {
    CAPTURE(text);
    std::string in_place = text + left_after;
    in_place.reserve(in_place.size() + 2 * json::ReceivedText::READ_AHEAD);
    in_place.resize(text.size());
    REQUIRE(json::ReceivedText(in_place).room_after());
    CHECK(read_back(in_place) == expected);
    // The same text without room after it is copied first, with the same result.
    const std::string_view view = in_place;
    REQUIRE_FALSE(json::ReceivedText(view).room_after());
    CHECK(read_back(view) == expected);
  }
}

}  // namespace integrations::core::fast_json::tests

#endif  // INTEGRATIONS_NO_FAST_READER
