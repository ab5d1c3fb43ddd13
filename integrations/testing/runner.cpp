/*
 * Runs the doctest cases in this executable, chosen by plain name fragments from the command line,
 * and prints each case's outcome through its own reporter. run() sorts the arguments into name
 * words, --list and doctest options. It picks the matching registered names itself, then either
 * prints them or turns them into an exact escaped doctest test-case filter. OutcomeReporter
 * gathers failure messages between test_case_start and test_case_end and prints them under the
 * case's line, with pass and fail counts at the end.
 */
#define DOCTEST_CONFIG_IMPLEMENT
#include "integrations/testing/runner.hpp"

#include <doctest/doctest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/core/internal/platform.hpp"

namespace integrations::tests {
namespace {

// Must equal the literal registered below; run() selects the reporter by this name.
constexpr std::string_view REPORTER_NAME = "outcomes";

// Prints one line per case ("[passed] name" or "[failed] name" followed by
// the failure messages, indented) and the summary line at the end.
class OutcomeReporter : public doctest::IReporter {
 public:
  // Writes to the stream that doctest's options name, not straight to std::cout.
  explicit OutcomeReporter(const doctest::ContextOptions& options)
      : out_(*options.cout), options_(options) {}

  // Answers doctest's own query options. run() handles --list itself, so this listing is reached
  // only through doctest's list option passed as an option.
  void report_query(const doctest::QueryData& query) override {
    if (options_.list_test_cases) {
      for (unsigned index = 0; index < query.num_data; ++index) {
        out_ << query.data[index]->m_name << '\n';
      }
    } else if (options_.count) {
      out_ << query.run_stats->numTestCasesPassingFilters << '\n';
    } else if (options_.version) {
      out_ << "doctest " << DOCTEST_VERSION_STR << '\n';
    } else if (options_.help) {
      out_ << "usage: " << options_.binary_name.c_str()
           << " [NAME-FILTER...] [--list] [doctest options]\n"
              "  NAME-FILTER  run the cases whose full names contain this text\n"
              "  --list       print the selected cases' full names in run order\n";
    }
    out_.flush();
  }

  void test_run_start() override {}

  void test_run_end(const doctest::TestRunStats&) override {
    // The counts are this reporter's own from test_case_end, not doctest's totals.
    out_ << "Summary: " << passed_ << " passed, " << failed_ << " failed\n";
    out_.flush();
  }

  void test_case_start(const doctest::TestCaseData& test) override {
    current_name_ = test.m_name;
    // Cleared for each case so that one case's messages never appear under the next.
    failures_.clear();
  }
  void test_case_reenter(const doctest::TestCaseData&) override {}

  void test_case_end(const doctest::CurrentTestCaseStats& stats) override {
    // A recorded failure or non-warning message marks the case failed even when doctest's success
    // flag is set.
    const bool passed = stats.testCaseSuccess && failures_.empty();
    (passed ? passed_ : failed_) += 1;
    out_ << (passed ? "[passed] " : "[failed] ") << current_name_ << '\n';
    for (const auto& failure : failures_) {
      // A multi-line message is indented line by line so it stays under its case.
      std::istringstream lines(failure);
      for (std::string line; std::getline(lines, line);) out_ << "    " << line << '\n';
    }
    out_.flush();
  }

  // Crashes and exceptions that leave the case are recorded as failures.
  void test_case_exception(const doctest::TestCaseException& exception) override {
    failures_.push_back(std::string(exception.is_crash ? "crashed: " : "unexpected exception: ") +
                        exception.error_string.c_str());
  }

  void subcase_start(const doctest::SubcaseSignature&) override {}
  void subcase_end() override {}

  void log_assert(const doctest::AssertData& assertion) override {
    // Passing assertions print nothing.
    if (!assertion.m_failed) return;
    std::ostringstream message;
    message << assertion.m_file << ':' << assertion.m_line << ": "
            << doctest::assertString(assertion.m_at) << "( " << assertion.m_expr << " ) failed";
    if (assertion.m_threw) {
      message << "\n  threw: " << assertion.m_exception.c_str();
    } else if (std::strlen(assertion.m_decomp.c_str()) > 0) {
      message << "\n  values: " << assertion.m_decomp.c_str();
    }
    append_contexts(message);
    failures_.push_back(message.str());
  }

  void log_message(const doctest::MessageData& message) override {
    // Warning-level messages (MESSAGE, WARN) are dropped. The rest come from FAIL-style macros and
    // count as failures.
    if ((message.m_severity & doctest::assertType::is_warn) != 0) return;
    std::ostringstream text;
    text << message.m_file << ':' << message.m_line << ": " << message.m_string.c_str();
    append_contexts(text);
    failures_.push_back(text.str());
  }

  void test_case_skipped(const doctest::TestCaseData&) override {}

 private:
  // Adds each active INFO or CAPTURE context on its own line, showing what was in scope at the
  // failure.
  static void append_contexts(std::ostringstream& message) {
    const int count = doctest::IReporter::get_num_active_contexts();
    const doctest::IContextScope* const* contexts = doctest::IReporter::get_active_contexts();
    for (int index = 0; index < count; ++index) {
      message << "\n  ";
      contexts[index]->stringify(&message);
    }
  }

  std::ostream& out_;
  const doctest::ContextOptions& options_;
  std::string current_name_;
  std::vector<std::string> failures_;
  int passed_ = 0;
  int failed_ = 0;
};

// The reporter's name has to be a literal for doctest's registry.
DOCTEST_REGISTER_REPORTER("outcomes", 0, OutcomeReporter);

// Matches by prefix, so both "-r=x" and "--reporters=x" count as a chosen reporter.
bool has_option(const std::vector<std::string>& options,
                std::initializer_list<std::string_view> names) {
  return std::any_of(options.begin(), options.end(), [&](const std::string& option) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return option.starts_with(name); });
  });
}

// doctest's name filters split at "," and treat "\" as an escape.
std::string escape_filter(std::string_view name) {
  // For example, the name "a,b" becomes "a\,b".
  std::string escaped;
  for (const char character : name) {
    if (character == ',' || character == '\\') escaped += '\\';
    escaped += character;
  }
  return escaped;
}

}  // namespace

int run(int argc, const char* const* argv) {
  core::platform::use_utf8_console();
  std::vector<std::string> words;
  std::vector<std::string> options;
  bool list = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    // --list is kept from doctest, so names are listed in this runner's sorted order.
    if (argument == "--list") {
      list = true;
    } else if (argument.starts_with("-")) {
      options.emplace_back(argument);
    } else {
      words.emplace_back(argument);
    }
  }

  std::vector<std::string> selected;
  for (const auto& test : doctest::detail::getRegisteredTests()) {
    const std::string_view name = test.m_name;
    // A case is selected when its name contains any of the words. With no words, every case is
    // selected.
    if (words.empty() || std::any_of(words.begin(), words.end(), [&](const std::string& word) {
          return name.find(word) != std::string_view::npos;
        })) {
      selected.emplace_back(name);
    }
  }
  // Sorted to match the order-by-name default set below. A name shared by several cases appears
  // once.
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());

  if (list) {
    for (const auto& name : selected) std::cout << name << '\n';
    std::cout.flush();
    return 0;
  }

  // doctest expects the program name first.
  std::vector<const char*> doctest_arguments{argv[0]};
  for (const auto& option : options) doctest_arguments.push_back(option.c_str());
  doctest::Context context(static_cast<int>(doctest_arguments.size()), doctest_arguments.data());
  // The defaults apply only when the caller chose no reporter or order.
  if (!has_option(options, {"--reporters", "-r=", "--dt-reporters", "--dt-r="})) {
    context.setOption("reporters", REPORTER_NAME.data());
  }
  if (!has_option(options, {"--order-by", "-ob=", "--dt-order-by", "--dt-ob="})) {
    context.setOption("order-by", "name");
  }
  if (!words.empty()) {
    // Select exactly the names found above; a name without wildcard
    // characters matches only itself. An empty selection still has to select
    // nothing, hence a name no case can have.
    std::string filter;
    // For example, the names "a,b" and "c" give the filter "a\,b,c".
    for (const auto& name : selected) {
      if (!filter.empty()) filter += ',';
      filter += escape_filter(name);
    }
    if (filter.empty()) filter = "\x01 no case matches";
    context.setOption("test-case", filter.c_str());
  }
  // Returns doctest's result, which is nonzero when any case failed.
  return context.run();
}

}  // namespace integrations::tests
