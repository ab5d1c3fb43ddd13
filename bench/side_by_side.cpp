// The library's reading of received text, side by side with a plain Python
// script doing the same extraction (bench/side_by_side.py, json.loads) and with
// simdjson On-Demand extracting the same records (a reference for what a
// reader of this kind can reach; it is not used by the library, which checks
// every text whole).
//
//   integrations_side_by_side [--rounds N]      the table of ratios
//   integrations_side_by_side --only NAME       one path (orders_250, orders_2500,
//                                               members, items_page, board,
//                                               returns), no memory figures
//   integrations_side_by_side --peak WHO FILE   (used by the table run) the peak
//                                               memory of reading FILE's orders
//
// For each path the three extractions first give their records' checksum,
// and the run stops if they differ. Only the extractions are timed, not the
// checksums. Each round runs a batch of each, one after the other (about
// 0.2 s of CPU time each), so that a slow spell of a shared machine falls on
// all three; the figures are medians over the rounds of the CPU time per
// call. Python times itself with time.process_time.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "inputs.hpp"
#include "integrations/discord/user_client.hpp"
#include "integrations/github/gh_cli_client.hpp"
#include "integrations/github/project_mapping.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/http_client.hpp"

namespace {

namespace gh = integrations::github;
namespace shop = integrations::shopify;
namespace users = integrations::discord::user_client;
namespace od = simdjson::ondemand;

// Records written field by field for the checksum: fields end with 0x1f,
// list items with 0x1d, records with 0x1e (as side_by_side.py writes them).
class Checksum {
 public:
  Checksum& field(std::string_view text) {
    add(text);
    add("\x1f");
    return *this;
  }
  Checksum& list(const std::vector<std::string>& items) {
    for (const auto& item : items) {
      add(item);
      add("\x1d");
    }
    add("\x1f");
    return *this;
  }
  void end() { add("\x1e"); }
  [[nodiscard]] std::uint64_t value() const { return value_; }

 private:
  void add(std::string_view bytes) {
    for (const char byte : bytes) {
      value_ = (value_ ^ static_cast<unsigned char>(byte)) * 0x100000001B3ULL;
    }
  }
  std::uint64_t value_ = 0xCBF29CE484222325ULL;
};

std::uint64_t sum_orders(const std::vector<shop::http_client::ShopifyOrder>& orders) {
  Checksum sum;
  for (const auto& order : orders) {
    sum.field(order.id).field(order.customer_id).list(order.tags).end();
  }
  return sum.value();
}

std::uint64_t sum_user(const std::optional<users::DiscordUser>& user) {
  Checksum sum;
  if (user) sum.field(user->id).field(user->username).field(user->avatar_hash.value_or("")).end();
  return sum.value();
}

std::uint64_t sum_rows(const std::vector<gh::project_client::GithubProjectRow>& rows) {
  Checksum sum;
  for (const auto& row : rows) {
    sum.field(row.item_id);
    const std::map<std::string, std::string> sorted(row.fields.begin(), row.fields.end());
    for (const auto& [key, value] : sorted) sum.field(key + "=" + value);
    sum.end();
  }
  return sum.value();
}

std::uint64_t sum_records(const gh::project_mapping::MappingResult& result) {
  Checksum sum;
  for (const auto& record : result.recipients) {
    sum.field(record.item_id)
        .field(record.recipient_key)
        .field(record.discord_username.value_or(""))
        .field(record.purpose.value_or(""))
        .field(record.purpose_color.value_or(""))
        .list(record.product_names)
        .end();
  }
  return sum.value();
}

std::string status_text(shop::graphql_client::ReturnStatus status) {
  std::ostringstream rendered;
  rendered << status;
  std::string text = rendered.str();
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return text;
}

std::uint64_t sum_returns(const std::vector<shop::graphql_client::ShopifyReturn>& returns) {
  Checksum sum;
  for (const auto& shopify_return : returns) {
    std::vector<std::string> quantities;
    for (const auto& line : shopify_return.line_items)
      quantities.push_back(std::to_string(line.quantity));
    sum.field(shopify_return.id)
        .field(status_text(shopify_return.status))
        .field(shopify_return.name);
    sum.list(quantities).end();
  }
  return sum.value();
}

// ---- simdjson On-Demand: the same records ---------------------------------

std::string numeric_id(od::value value) {
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) return {};
  return std::to_string(number);
}

std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

std::vector<shop::http_client::ShopifyOrder> ondemand_orders(od::parser& parser,
                                                             const simdjson::padded_string& text) {
  std::vector<shop::http_client::ShopifyOrder> orders;
  od::document document = parser.iterate(text);
  for (od::value order : document.find_field("orders").get_array()) {
    shop::http_client::ShopifyOrder record;
    od::object object = order.get_object();
    std::string_view tags;
    for (auto member : object) {
      const std::string_view key = member.unescaped_key();
      if (key == "id") {
        record.id = numeric_id(member.value());
      } else if (key == "customer") {
        od::object customer;
        if (member.value().get_object().get(customer) == simdjson::SUCCESS) {
          od::value id;
          if (customer.find_field_unordered("id").get(id) == simdjson::SUCCESS) {
            record.customer_id = numeric_id(id);
          }
        }
      } else if (key == "tags") {
        [[maybe_unused]] const auto ignored_tags = member.value().get_string().get(tags);
      }
    }
    if (record.id.empty()) continue;
    record.tags = split_tags(tags);
    orders.push_back(std::move(record));
  }
  return orders;
}

std::optional<users::DiscordUser> ondemand_member(od::parser& parser,
                                                  const simdjson::padded_string& text,
                                                  const std::string& wanted) {
  od::document document = parser.iterate(text);
  for (od::value member : document.get_array()) {
    od::object user = member.find_field_unordered("user").get_object();
    std::string_view id, name;
    std::optional<std::string> avatar;
    for (auto field : user) {
      const std::string_view key = field.unescaped_key();
      if (key == "id") {
        id = field.value().get_string();
      } else if (key == "username") {
        name = field.value().get_string();
      } else if (key == "avatar") {
        std::string_view hash;
        if (field.value().get_string().get(hash) == simdjson::SUCCESS && !hash.empty()) {
          avatar = std::string(hash);
        }
      }
    }
    std::string lowered(name);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == wanted) return users::DiscordUser{std::string(id), std::string(name), avatar};
  }
  return std::nullopt;
}

gh::gh_cli_client::ProjectItemsPage ondemand_page(od::parser& parser,
                                                  const simdjson::padded_string& text) {
  gh::gh_cli_client::ProjectItemsPage page;
  od::document document = parser.iterate(text);
  od::object items = document.find_field("data").find_field("node").find_field("items");
  bool has_next = false;
  std::string_view cursor;
  for (auto member : items) {
    const std::string_view key = member.unescaped_key();
    if (key == "nodes") {
      for (od::value item : member.value().get_array()) {
        gh::project_client::GithubProjectRow row;
        for (auto item_member : item.get_object()) {
          const std::string_view item_key = item_member.unescaped_key();
          if (item_key == "id") {
            row.item_id = std::string(std::string_view(item_member.value().get_string()));
          } else if (item_key == "fieldValues") {
            for (od::value node : item_member.value().find_field_unordered("nodes").get_array()) {
              std::string_view name, value, color;
              bool has_value = false;
              for (auto node_member : node.get_object()) {
                const std::string_view node_key = node_member.unescaped_key();
                if (node_key == "field") {
                  [[maybe_unused]] const auto ignored_name =
                      node_member.value().find_field_unordered("name").get_string().get(name);
                } else if (node_key == "text" || node_key == "name" || node_key == "url") {
                  has_value = node_member.value().get_string().get(value) == simdjson::SUCCESS;
                } else if (node_key == "color") {
                  [[maybe_unused]] const auto ignored_color =
                      node_member.value().get_string().get(color);
                }
              }
              if (name.empty() || !has_value) continue;
              if (!color.empty())
                row.fields.insert_or_assign(std::string(name) + "_color", std::string(color));
              row.fields.insert_or_assign(std::string(name), std::string(value));
            }
          }
        }
        page.rows.push_back(std::move(row));
      }
    } else if (key == "pageInfo") {
      for (auto info : member.value().get_object()) {
        const std::string_view info_key = info.unescaped_key();
        if (info_key == "hasNextPage") has_next = info.value().get_bool();
        if (info_key == "endCursor") {
          [[maybe_unused]] const auto ignored_cursor = info.value().get_string().get(cursor);
        }
      }
    }
  }
  if (has_next && !cursor.empty()) page.next_cursor = std::string(cursor);
  return page;
}

std::vector<shop::graphql_client::ShopifyReturn> ondemand_returns(
    od::parser& parser, const simdjson::padded_string& text) {
  namespace graphql = shop::graphql_client;
  std::vector<graphql::ShopifyReturn> returns;
  od::document document = parser.iterate(text);
  for (od::value node : document.find_field("data")
                            .find_field("order")
                            .find_field("returns")
                            .find_field("nodes")
                            .get_array()) {
    graphql::ShopifyReturn record{
        .id = {}, .status = graphql::ReturnStatus::Requested, .name = {}, .line_items = {}};
    for (auto member : node.get_object()) {
      const std::string_view key = member.unescaped_key();
      if (key == "id") {
        record.id = std::string(std::string_view(member.value().get_string()));
      } else if (key == "name") {
        record.name = std::string(std::string_view(member.value().get_string()));
      } else if (key == "status") {
        const std::string_view status = member.value().get_string();
        record.status = *graphql::ReturnStatus::from_graphql(status);
      } else if (key == "returnLineItems") {
        for (od::value line : member.value().find_field_unordered("nodes").get_array()) {
          std::int64_t quantity = 1;
          [[maybe_unused]] const auto ignored_quantity =
              line.find_field_unordered("quantity").get_int64().get(quantity);
          record.line_items.push_back({.quantity = static_cast<std::int32_t>(quantity)});
        }
      }
    }
    returns.push_back(std::move(record));
  }
  return returns;
}

// ---- running -------------------------------------------------------------

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per call of `body`, over calls that take about `budget` seconds.
double per_call(const std::function<void()>& body, double budget) {
  const double start = thread_seconds();
  body();
  const double once = std::max(thread_seconds() - start, 1e-7);
  const int calls = std::max(1, static_cast<int>(budget / once));
  const double begin = thread_seconds();
  for (int call = 0; call < calls; ++call) body();
  return (thread_seconds() - begin) / calls;
}

struct Python {
  std::filesystem::path script;
  std::filesystem::path folder;

  // {checksum, CPU seconds per call} of `calls` extractions of `path`.
  std::pair<std::uint64_t, double> run(const std::string& path, int calls) const {
    const std::string command = "python3 '" + script.string() + "' '" + folder.string() + "' " +
                                path + " " + std::to_string(calls);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run python3");
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (pclose(pipe) != 0 || !read) throw std::runtime_error("the Python script failed on " + path);
    std::istringstream fields(line);
    std::uint64_t checksum = 0;
    double seconds = 0;
    fields >> checksum >> seconds;
    return {checksum, seconds};
  }
};

// A path's two extractions, each as a checksum of its records (compared
// before timing) and as the extraction alone (what is timed: the checksum's
// hashing is not part of the work compared, and the Python script does not
// time its own either).
struct Path {
  std::string name;   // the Python script's name of the path
  std::string label;  // shown in the table
  std::size_t bytes;
  std::function<std::uint64_t()> library;
  std::function<std::uint64_t()> ondemand;
  std::function<void()> library_run;
  std::function<void()> ondemand_run;
};

// Keeps an extraction's result observable, so that the compiler cannot drop
// the work that made it.
volatile std::size_t sink = 0;
template <typename Result>
void keep(const Result& result) {
  sink = sink + sizeof(result);
  if constexpr (requires { result->size(); }) sink = sink + result->size();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// The peak resident memory above the loaded text while `who` reads the
// orders of `file` once.
int peak(std::string_view who, const std::filesystem::path& file) {
  std::string text = read_file(file);
  std::optional<simdjson::padded_string> padded;
  if (who == "ondemand") padded.emplace(text);
  const long before = status_bytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::size_t count = 0;
  if (who == "library") {
    count = shop::http_client::parse_orders_body(text)->size();
  } else if (who == "ondemand") {
    od::parser parser;
    count = ondemand_orders(parser, *padded).size();
  } else if (who == "document") {
    const auto document = integrations::core::json_access::parse(text);
    count = shop::http_client::parse_orders_response(*document).size();
  }
  std::cout << status_bytes("VmHWM") - before << ' ' << count << '\n';
  return 0;
}

long run_peak(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long bytes = -1;
  if (std::fscanf(pipe, "%ld", &bytes) != 1) bytes = -1;
  pclose(pipe);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  if (argc == 4 && std::string_view(argv[1]) == "--peak") return peak(argv[2], argv[3]);
  int rounds = 5;
  double budget = 0.2;
  std::string only;  // a path's name: only that path, and no memory figures
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--rounds" && index + 1 < argc) rounds = std::atoi(argv[++index]);
    if (argument == "--only" && index + 1 < argc) only = argv[++index];
    if (argument == "--smoke") {
      rounds = 1;
      budget = 0.005;
    }
  }
  const std::filesystem::path script = std::filesystem::path(BENCH_SOURCE_DIR) / "side_by_side.py";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("side_by_side." + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "board");
  const Python python{script, folder};

  // The inputs, written for the script too.
  const std::string orders_small = bench::orders_listing(4, 250);
  const std::string orders_large = bench::orders_listing(4, 2500);
  std::string wanted;
  const std::string members = bench::member_search_answer(15, 1000, wanted);
  wanted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wanted[0])));
  const std::string items = bench::items_page(1, 0, 100, true);
  const std::vector<std::string> pages = bench::board_pages(100, 100, 100);
  const std::string returns = bench::returns_answer(12, 50);
  write_file(folder / "orders_250.json", orders_small);
  write_file(folder / "orders_2500.json", orders_large);
  write_file(folder / "members.json", members);
  write_file(folder / "members.wanted", wanted);
  write_file(folder / "items_page.json", items);
  write_file(folder / "returns.json", returns);
  std::size_t board_bytes = 0;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    char name[32];
    std::snprintf(name, sizeof name, "page%03zu.json", index);
    write_file(folder / "board" / name, pages[index]);
    board_bytes += pages[index].size();
  }

  od::parser parser;
  const simdjson::padded_string orders_small_padded(orders_small);
  const simdjson::padded_string orders_large_padded(orders_large);
  const simdjson::padded_string members_padded(members);
  const simdjson::padded_string items_padded(items);
  const simdjson::padded_string returns_padded(returns);
  std::vector<simdjson::padded_string> pages_padded;
  for (const auto& page : pages) pages_padded.emplace_back(page);
  std::string wanted_lower = wanted;
  for (auto& c : wanted_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const shop::graphql_client::ShopifyGraphqlClient client("fenfold", "shpat_0123456789abcdef");
  const shop::graphql_client::GraphqlTransport send = [&returns](const auto&) {
    return std::expected<shop::graphql_client::HttpResponse, integrations::net::TransportFailure>(
        shop::graphql_client::HttpResponse{.status = 200, .body = returns});
  };

  // A path from its two extractions and the checksums of what they give.
  const auto make_path = [](std::string name, std::string label, std::size_t bytes,
                            auto library, auto library_sum, auto ondemand, auto ondemand_sum) {
    return Path{std::move(name),
                std::move(label),
                bytes,
                [=] { return library_sum(library()); },
                [=] { return ondemand_sum(ondemand()); },
                [=] { keep(library()); },
                [=] { keep(ondemand()); }};
  };
  const auto orders_sum = [](const auto& read) { return sum_orders(*read); };
  const auto ondemand_orders_sum = [](const auto& read) { return sum_orders(read); };
  const std::vector<Path> paths = {
      make_path(
          "orders_250", "Shopify listing, 250 orders", orders_small.size(),
          [&] { return shop::http_client::parse_orders_body(orders_small); }, orders_sum,
          [&] { return ondemand_orders(parser, orders_small_padded); }, ondemand_orders_sum),
      make_path(
          "orders_2500", "Shopify listing, 2500 orders", orders_large.size(),
          [&] { return shop::http_client::parse_orders_body(orders_large); }, orders_sum,
          [&] { return ondemand_orders(parser, orders_large_padded); }, ondemand_orders_sum),
      make_path(
          "members", "Discord member search, 1000", members.size(),
          [&] { return users::parse_guild_member_search_body(members, wanted); },
          [](const auto& read) { return sum_user(*read); },
          [&] { return ondemand_member(parser, members_padded, wanted_lower); },
          [](const auto& read) { return sum_user(read); }),
      make_path(
          "items_page", "GitHub items page -> rows", items.size(),
          [&] { return gh::gh_cli_client::parse_gh_response(items); },
          [](const auto& read) { return sum_rows(read->rows); },
          [&] { return ondemand_page(parser, items_padded); },
          [](const auto& read) { return sum_rows(read.rows); }),
      make_path(
          "board", "Board, 100 pages -> records", board_bytes,
          [&] {
            // As GhService::read_recipients reads a board: each page straight
            // into its records, joined.
            gh::project_mapping::MappingResult mapped;
            mapped.recipients.reserve(10000);
            for (const auto& page : pages) {
              auto read = gh::gh_cli_client::parse_recipients_page(page);
              auto& records = read->mapped.recipients;
              std::move(records.begin(), records.end(), std::back_inserter(mapped.recipients));
            }
            return mapped;
          },
          [](const auto& mapped) { return sum_records(mapped); },
          [&] {
            std::vector<gh::project_client::GithubProjectRow> rows;
            rows.reserve(10000);
            for (const auto& page : pages_padded) {
              auto read = ondemand_page(parser, page);
              std::move(read.rows.begin(), read.rows.end(), std::back_inserter(rows));
            }
            return gh::project_mapping::map_rows(std::move(rows));
          },
          [](const auto& mapped) { return sum_records(mapped); }),
      make_path(
          "returns", "GraphQL returns (returns_for_order)", returns.size(),
          [&] { return shop::graphql_client::returns_for_order(client, send, "5000000007919"); },
          [](const auto& read) { return sum_returns(*read); },
          [&] { return ondemand_returns(parser, returns_padded); },
          [](const auto& read) { return sum_returns(read); }),
  };

  int status = 0;
  std::printf("%-38s %9s %10s %10s %10s %9s %9s\n", "path", "size", "library", "python", "ondemand",
              "vs python", "vs ondem.");
  for (const auto& path : paths) {
    if (!only.empty() && path.name != only) continue;
    const std::uint64_t library_sum = path.library();
    const std::uint64_t ondemand_sum = path.ondemand();
    const auto [python_sum, python_once] = python.run(path.name, 1);
    (void)python_once;
    if (library_sum != python_sum || library_sum != ondemand_sum) {
      std::fprintf(stderr, "%s: checksums differ (library %llx, python %llx, ondemand %llx)\n",
                   path.name.c_str(), static_cast<unsigned long long>(library_sum),
                   static_cast<unsigned long long>(python_sum),
                   static_cast<unsigned long long>(ondemand_sum));
      status = 1;
      continue;
    }
    std::vector<double> library, python_times, ondemand;
    for (int round = 0; round < rounds; ++round) {
      library.push_back(per_call(path.library_run, budget));
      const double python_estimate = std::max(python_once, 1e-6);
      python_times.push_back(
          python.run(path.name, std::max(1, static_cast<int>(budget / python_estimate))).second);
      ondemand.push_back(per_call(path.ondemand_run, budget));
    }
    const double library_s = median(library), python_s = median(python_times),
                 ondemand_s = median(ondemand);
    std::printf("%-38s %7.2fMB %8.3fms %8.3fms %8.3fms %8.2fx %8.1f%%\n", path.label.c_str(),
                static_cast<double>(path.bytes) / 1e6, library_s * 1e3, python_s * 1e3,
                ondemand_s * 1e3, python_s / library_s, ondemand_s / library_s * 100.0);
  }
  std::printf(
      "(vs python: how many times faster than the script; vs ondem.: the library's speed "
      "as a share of On-Demand's)\n\n");

  if (!only.empty()) {
    std::filesystem::remove_all(folder);
    return status;
  }
  const double text_mb = static_cast<double>(orders_large.size()) / 1e6;
  const std::string large = (folder / "orders_2500.json").string();
  std::printf("peak memory above the text, 2500 orders (%.1f MB of text):\n", text_mb);
  const auto show_peak = [&](const char* who, long bytes) {
    std::printf("  %-34s %7.1f MB  (%.2fx the text)\n", who, static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / static_cast<double>(orders_large.size()));
  };
  show_peak("library (parse_orders_body)",
            run_peak("'" + self.string() + "' --peak library '" + large + "'"));
  show_peak("document + parse_orders_response",
            run_peak("'" + self.string() + "' --peak document '" + large + "'"));
  show_peak("simdjson On-Demand",
            run_peak("'" + self.string() + "' --peak ondemand '" + large + "'"));
  show_peak("Python json.loads",
            run_peak("python3 '" + script.string() + "' --peak '" + large + "'"));
  std::filesystem::remove_all(folder);
  return status;
}
