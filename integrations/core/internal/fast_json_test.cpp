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
        const std::string path = std::is_same_v<decltype(root), Value> ? "tape:" : "document:";
        if constexpr (std::is_same_v<decltype(root), Value>) {
          return path + json::to_document(root).dump();
        } else {
          return path + root->dump();
        }
      },
      [](std::string error) { return "error:" + error; });
}

// The same for reading in order: "in_order:" or "document:" and the compact
// form of the value, or "error:" and the description.
std::string read_in_order_back(json::ReceivedText text) {
  return read_in_order(
      text,
      [](auto root) {
        if constexpr (std::is_same_v<decltype(root), Cursor>) {
          return "in_order:" + json::to_document(root).dump();
        } else {
          return "document:" + root->dump();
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
          for (const char* pointer : {"/data/items/1/id",
                                      "/data/items/0",
                                      "/data/a~1b",
                                      "/data/m~0n",
                                      "/data/",
                                      "/data/items/01",
                                      "/data/items/-",
                                      "/data/items/2",
                                      "/data/items/ 1",
                                      "/data/items/0/id/x",
                                      "/data/m~2n",
                                      "data",
                                      "",
                                      "/data/n",
                                      "/data/u",
                                      "/data/f",
                                      "/data/t",
                                      "/data/z",
                                      "/data/k",
                                      "/data/missing"}) {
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
            CHECK(json::integer<std::uint32_t>(on_tape) ==
                  json::integer<std::uint32_t>(in_document));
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
  const std::string inner =
      read(R"({"outer": "{\"inner\": \"x\"}"})",
           [](auto root) {
             const std::string nested(json::text(json::member(root, "outer")).value_or(""));
             return read(
                 nested,
                 [](auto inner_root) {
                   return json::owned_text(json::member(inner_root, "inner")).value_or("");
                 },
                 [](std::string error) { return error; });
           },
           [](std::string error) { return error; });
  CHECK(inner == "x");
  {
    const DocumentPathOnly document_path;
    CHECK(read_back("[1]") == "document:[1]");
  }
  CHECK(read_back("[1]") == "tape:[1]");
  // Texts of growing sizes, the last beyond what the pool keeps, and a small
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
  for (const std::size_t size :
       {std::size_t{2} << 20, std::size_t{3} << 20, KEPT_BYTES, std::size_t{10}}) {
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
        // Every other read is in order, so that both kinds of buffers are
        // taken and given back at once.
        const std::string read_mark =
            round % 2 == 0
                ? read(
                      text,
                      [](auto root) {
                        return json::owned_text(json::member(root, "mark")).value_or("");
                      },
                      [](std::string error) { return error; })
                : read_in_order(
                      text,
                      [](auto root) {
                        std::string found;
                        json::for_each_member(root, [&found](std::string_view key, auto value) {
                          if (key == "mark") found = json::owned_text(value).value_or("");
                        });
                        return found;
                      },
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
      // Unbalanced: the room after the text would close or continue it.
      {"[[1]", "], 2]", "error:" + json::parse("[[1]").error()},
      {R"({"a": {"b": 1})", R"(}, "c": 2})", "error:" + json::parse(R"({"a": {"b": 1})").error()},
      {R"(["a\n)", R"(b"])", "error:" + json::parse(R"(["a\n)").error()},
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
    // Read in order, in place and copied, it ends there too.
    const std::string in_order =
        expected.starts_with("tape:") ? "in_order:" + expected.substr(5) : expected;
    CHECK(read_in_order_back(in_place) == in_order);
    CHECK(read_in_order_back(view) == in_order);
  }
}

TEST_CASE("core::fast_json::tests::every_text_reads_in_order_as_the_document_reader_reads_it") {
  using namespace std::string_literals;
  const auto as_document = [](std::string_view text) {
    return "in_order:" + json::parse(text)->dump();
  };
  const auto as_error = [](std::string_view text) { return "error:" + json::parse(text).error(); };
  const std::string deepest = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
  const std::string deepest_objects = [] {
    std::string text;
    for (std::size_t level = 1; level < json::MAX_DEPTH; ++level) text += R"({"k":)";
    text += "{}";
    for (std::size_t level = 1; level < json::MAX_DEPTH; ++level) text += "}";
    return text;
  }();
  // Read in order: the same values as the document reader's.
  for (const std::string& text :
       {R"({"b": [1, -1, 1.0, 1e0, true, false, null, "x"], "a": {}, "c": []})"s,
        R"({"a": 1, "a": 2})"s,
        R"( { "k\u00e9y" : "a\"b\\c\nd\u00e9\ud83d\ude00" , "plain" : "x\/y" } )"s,
        R"({"\u0000": "\u0000", "": ""})"s, "12"s, " \"x\" "s, "true"s, "false"s, "null"s, "-0"s,
        "0.5"s, "-1.5e-3"s, "1E+2"s, "18446744073709551615"s, "-9223372036854775808"s,
        "[1e308, 2.2250738585072014e-308, 0.1, 123456789012345678e-5]"s, deepest,
        deepest_objects}) {
    CAPTURE(core::text::quoted(text));
    CHECK(read_in_order_back(text) == as_document(text));
  }
  // Refused in order, read by the document reader.
  for (const std::string& text :
       {"18446744073709551616"s, "-9223372036854775809"s, "\xef\xbb\xbf[1]"s}) {
    CAPTURE(core::text::quoted(text));
    CHECK(read_in_order_back(text) == "document:" + json::parse(text)->dump());
  }
  // Refused by both, with the document reader's description.
  for (const std::string& text : {""s,
                                  "   "s,
                                  "[" + deepest + "]",
                                  "{\"k\":" + deepest_objects + "}",
                                  "1e400"s,
                                  "-1e400"s,
                                  "[1,]"s,
                                  R"({"a":1,})"s,
                                  R"({"a" 1})"s,
                                  R"({"a":})"s,
                                  "[1 2]"s,
                                  R"({"a":{"b":1})"s,
                                  "[[1]"s,
                                  "[1]]"s,
                                  "[1]x"s,
                                  R"(["\x"])"s,
                                  R"({"\q":1})"s,
                                  R"(["\u12"])"s,
                                  "[tru]"s,
                                  "[truex]"s,
                                  "[nul]"s,
                                  "[01]"s,
                                  "[1.]"s,
                                  "[-]"s,
                                  "[.5]"s,
                                  "[1e]"s,
                                  "[+1]"s,
                                  "[0x1]"s,
                                  "[\"a\x01\"]"s,
                                  "\"\\udc00\""s,
                                  "\"\xff\""s,
                                  "{\"a\":1}\0{}"s,
                                  "[1\0]"s,
                                  "{1:2}"s,
                                  R"({"a",1})"s,
                                  "[,]"s,
                                  "{,}"s,
                                  "[1,,2]"s,
                                  R"({"a":1 "b":2})"s,
                                  "[1}"s,
                                  R"({"a":1])"s,
                                  "\"x\" 2"s,
                                  "[\"a\"\"b\"]"s,
                                  "[1\v]"s,
                                  "{\"a\":[1,2,{\"b\":[}]}"s}) {
    CAPTURE(core::text::quoted(text));
    CHECK(read_in_order_back(text) == as_error(text));
  }
}

TEST_CASE("core::fast_json::tests::reading_in_order_reads_each_value_once_in_order") {
  const auto keys_in_order = [](std::string_view text) {
    return read_in_order(
        text,
        [](auto root) {
          std::string keys = std::is_same_v<decltype(root), Cursor> ? "in_order:" : "document:";
          json::for_each_member(
              root, [&keys](std::string_view key, auto) { keys.append(key).append(","); });
          return keys;
        },
        [](std::string error) { return "error:" + error; });
  };
  // Members in the order of the text, duplicates included.
  CHECK(keys_in_order(R"({"k": 1, "a": [true, {"x": null}], "k": "v"})") == "in_order:k,a,k,");
  CHECK(keys_in_order("[1]") == "in_order:");
  // Whatever the reader leaves is still read and checked.
  CHECK(keys_in_order(R"({"a": 1, "b": [01]})") ==
        "error:" + json::parse(R"({"a": 1, "b": [01]})").error());

  // A reader that stops early: the elements after it are still checked.
  const auto first_two = [](std::string_view text) {
    return read_in_order(
        text,
        [](auto root) {
          std::string seen;
          json::for_each_element(root, [&seen](auto element) {
            seen += std::to_string(json::integer<int>(element).value_or(-1)) + ",";
            return seen.size() < 4;
          });
          return seen;
        },
        [](std::string error) { return "error:" + error; });
  };
  CHECK(first_two("[1, 2, 3, [4]]") == "1,2,");
  CHECK(first_two("[1, 2, 3, [tru]]") == "error:" + json::parse("[1, 2, 3, [tru]]").error());

  // A value of another kind than asked for is left unread, for the next
  // question; a value read out of order (or twice) sends the text to the
  // document path, with the same result.
  const auto read_late = [](std::string_view text) {
    return read_in_order(
        text,
        [](auto root) {
          using View = decltype(root);
          View saved{};
          std::string found;
          json::for_each_member(root, [&](std::string_view key, View value) {
            if (key == "n") {
              if (json::text(value)) found += "text?";
              found += std::to_string(json::integer<int>(value).value_or(-1)) + ",";
            } else if (key == "later") {
              saved = value;
            }
          });
          found += json::owned_text(saved).value_or("absent");
          return std::string(std::is_same_v<View, Cursor> ? "in_order:" : "document:") + found;
        },
        [](std::string error) { return "error:" + error; });
  };
  CHECK(read_late(R"({"n": 5})") == "in_order:5,absent");
  const auto before = paths_taken();
  CHECK(read_late(R"({"later": "x", "n": 5})") == "document:5,x");
  CHECK(paths_taken().document == before.document + 1);
  CHECK(paths_taken().in_order == before.in_order);
}

TEST_CASE("core::fast_json::tests::the_pool_keeps_what_common_pages_need_and_frees_the_rest") {
  // About the size of a Shopify page of 250 orders, and a listing ten times
  // as long: many small tokens, as a listing has.
  const auto listing = [](std::size_t records) {
    std::string text = R"({"orders": [)";
    for (std::size_t record = 0; record < records; ++record) {
      if (record > 0) text += ',';
      text += R"({"id": )" + std::to_string(5000000000000 + record) +
              R"(, "tags": "vip, retail", "lines": [1, 2, 3, 4, 5, 6, 7, 8], "note": null})";
    }
    return text + "]}";
  };
  const std::string page = listing(18000);
  const std::string large = listing(180000);
  REQUIRE(page.size() > std::size_t{1} << 20);
  const auto count_orders = [](const std::string& text) {
    return read_in_order(
        text,
        [](auto root) {
          std::size_t orders = 0;
          json::for_each_member(root, [&orders](std::string_view, auto value) {
            json::for_each_element(value, [&orders](auto) { ++orders; });
          });
          return orders;
        },
        [](std::string) { return std::size_t{0}; });
  };
  CHECK(count_orders(page) == 18000);
  const KeptBuffers after_page = kept_buffers();
  CHECK(after_page.sets >= 1);
  CHECK(after_page.bytes > page.size() / 2);
  CHECK(after_page.bytes <= KEPT_BYTES);
  // The next page is read on the same buffers: nothing more is kept.
  CHECK(count_orders(page) == 18000);
  CHECK(kept_buffers().bytes == after_page.bytes);
  // A listing ten times as long is read in windows on the same buffers:
  // they keep about what the page needed, far less than its tokens' positions.
  CHECK(count_orders(large) == 180000);
  CHECK(kept_buffers().bytes <= KEPT_BYTES);
  CHECK(kept_buffers().bytes < large.size() / 4);
  // On the tape it needs more than the pool keeps: those buffers go when the
  // read ends.
  const std::size_t before_tape = kept_buffers().bytes;
  CHECK(read(
      large, [](auto) { return true; }, [](std::string) { return false; }));
  CHECK(kept_buffers().bytes <= before_tape);
  // A page after it has its buffers kept again.
  CHECK(count_orders(page) == 18000);
  CHECK(kept_buffers().sets >= 1);
  CHECK(kept_buffers().bytes > page.size() / 2);
  CHECK(kept_buffers().bytes <= KEPT_BYTES);
}

TEST_CASE("core::fast_json::tests::windows_cut_anywhere_read_as_the_whole_text") {
  // Long texts read in windows of a few bytes: every cut the pass makes must
  // leave it the tokens, values and refusals of the text read at once.
  using namespace std::string_literals;
  const auto repeated = [](const std::string& element, std::size_t times) {
    std::string text = "[";
    for (std::size_t index = 0; index < times; ++index) text += (index > 0 ? "," : "") + element;
    return text + "]";
  };
  const std::string long_string = "\"" + std::string(500, 'x') + "\"";
  const std::string texts[] = {
      repeated(R"({"id": 12, "tags": "a, b, {c}", "q": "say \"hi\", then", "e": "\\", "n": null})",
               8),
      repeated(R"({"k\"ey":"v\\\"al,ue","x":[true,false,-1.5e3,"]"]})", 10),
      repeated(R"("\u00e9\ud83d\ude00 caf\u00e9, \\\\\"")", 12),
      repeated("12345", 60),
      repeated("[[1,2],{\"a\":[]},{}]", 20),
      repeated(long_string, 3),
      repeated("\"é, ü, 漢字\"", 30),
      "  " + repeated("{ \"a\" : [ 1 , 2 ] , \"b\" : \"c\" }", 12) + "  ",
      // Refused, early and late.
      repeated(R"({"a": "b"})", 20) + "x",
      "[\"unclosed, " + std::string(200, 'y'),
      repeated(R"({"a": "b\q"})", 20),
      repeated(R"({"a" "b"})", 20),
      repeated("01", 40),
      repeated(R"({"a": [1, 2)", 20),
      repeated(R"("\ud800")", 20),
  };
  for (const std::string& text : texts) {
    CAPTURE(core::text::quoted(text.substr(0, 80)));
    const std::string whole = read_in_order_back(text);
    const auto document = json::parse(text);
    CHECK(whole == (document ? "in_order:" + document->dump() : "error:" + document.error()));
    for (const std::size_t window : {1U, 2U, 3U, 5U, 8U, 13U, 40U, 100U}) {
      CAPTURE(window);
      const NarrowWindows narrow(window);
      CHECK(read_in_order_back(text) == whole);
      const std::string_view copied = text;
      CHECK(read_in_order_back(copied) == whole);
    }
  }
}

}  // namespace integrations::core::fast_json::tests

#endif  // INTEGRATIONS_NO_FAST_READER
