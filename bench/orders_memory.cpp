// Peak memory of reading a long orders listing through the REST service's
// pager: collected whole (orders()) against handed over a page at a time
// (each_order_page()), each in a process of its own so that one peak does
// not hide the other; and the resident memory the process keeps once the
// read is over (the collected orders still held), against before it.
//
//   integrations_orders_memory                  100,000 orders, both forms, a table
//   integrations_orders_memory --orders 5000    another count (the smoke run)
//   integrations_orders_memory --peak collect|stream N   one measurement (used by the table)
//
// The pages (250 orders each, about 600 bytes an order, as the shop writes
// them) come from an in-process transport that writes each page when it is
// asked for, so what is measured is the service, its pager and what the
// caller keeps, not a network or a server. Linux only (/proc/self).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "integrations/net/clock.hpp"
#include "integrations/net/transport.hpp"
#include "integrations/shopify/rest_service.hpp"

namespace {

namespace rest = integrations::shopify::rest_service;
namespace net = integrations::net;

constexpr int PAGE_SIZE = 250;
constexpr std::string_view BASE = "https://bench.myshopify.com/admin/api/2024-01";

class PagedOrders final : public net::Transport {
 public:
  explicit PagedOrders(int orders) : orders_(orders) {}

  [[nodiscard]] std::expected<net::Response, net::TransportFailure> send(
      const net::Request& request) override {
    int page = 0;
    if (const auto at = request.url.find("page_info=p"); at != std::string::npos) {
      page = std::atoi(request.url.c_str() + at + 11);
    }
    net::Response response{.status = 200};
    const int first = page * PAGE_SIZE;
    const int last = std::min(orders_, first + PAGE_SIZE);
    std::string& body = response.body;
    body.reserve(static_cast<std::size_t>(last - first) * 640 + 16);
    body += R"({"orders":[)";
    for (int index = first; index < last; ++index) {
      const std::string id = std::to_string(5000000000 + index);
      const std::string customer = std::to_string(7000000 + index % 997);
      if (index != first) body += ',';
      body += R"({"id":)" + id + R"(,"name":"#)" + std::to_string(1001 + index) +
              R"(","email":"buyer)" + customer + R"(@example.com","created_at":"2026-03-01T10:00:00-05:00",)"
              R"("financial_status":"paid","fulfillment_status":null,"total_price":"42.50",)"
              R"("tags":"vip, spring",)"
              R"("customer":{"id":)" + customer +
              R"(,"first_name":"Ann","last_name":"Lee","email":"buyer@example.com"},)"
              R"("line_items":[{"id":)" + id + R"(1,"product_id":8100,"quantity":1,"title":"Frame A","price":"20.00"},)"
              R"({"id":)" + id + R"(2,"product_id":8200,"quantity":2,"title":"Lens B","price":"11.25"}],)"
              R"("shipping_address":{"city":"Springfield","country_code":"US","zip":"12345"}})";
    }
    body += "]}";
    served_ += body.size();
    if (last < orders_) {
      response.headers.add("Link", "<" + std::string(BASE) + "/orders.json?limit=250&page_info=p" +
                                       std::to_string(page + 1) + ">; rel=\"next\"");
    }
    return response;
  }

  [[nodiscard]] std::size_t served() const { return served_; }

 private:
  int orders_;
  std::size_t served_ = 0;
};

class StillClock final : public net::Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{};
  }
  void sleep_for(std::chrono::milliseconds, std::stop_token) override {}
};

// The process's resident memory, from /proc/self/statm (its second field, in
// pages).
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Prints "<peak bytes above the start> <orders read> <orders kept> <bytes
// served> <resident bytes after the read above the start>".
int peak(std::string_view mode, int orders) {
  PagedOrders transport(orders);
  StillClock clock;
  rest::Options options;
  options.pacing.enabled = false;
  options.max_pages = 100000;
  rest::RestService service(integrations::shopify::Shop("bench", "shpat_bench"), transport, clock,
                            options);
  const long before = status_bytes("VmRSS");
  const long resident_before = resident_bytes();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::size_t read = 0;
  std::size_t kept = 0;
  std::vector<rest::ShopifyOrder> all;
  if (mode == "collect") {
    auto collected = service.orders();
    if (!collected) return 1;
    all = std::move(*collected);
    read = kept = all.size();
  } else {
    // A caller that keeps nothing but a count (say, one that writes each
    // order out as it comes).
    const auto count = service.each_order_page([&read](std::vector<rest::ShopifyOrder>&& page) {
      read += page.size();
    });
    if (!count || *count != read) return 1;
  }
  const long peak_bytes = status_bytes("VmHWM") - before;
  std::cout << peak_bytes << ' ' << read << ' ' << kept << ' ' << transport.served() << ' '
            << resident_bytes() - resident_before << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 100000;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--peak" && index + 2 < argc) return peak(argv[index + 1], std::atoi(argv[index + 2]));
    if (argument == "--orders" && index + 1 < argc) orders = std::atoi(argv[++index]);
  }
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  std::cout << "orders read through RestService (pages of " << PAGE_SIZE << "), peak RSS above the start:\n";
  int failed = 0;
  for (const std::string_view mode : {"collect", "stream"}) {
    const std::string command = self.string() + " --peak " + std::string(mode) + " " + std::to_string(orders);
    FILE* pipe = popen(command.c_str(), "r");
    long bytes = -1;
    long after = 0;
    unsigned long read = 0, kept = 0, served = 0;
    const int fields =
        pipe ? std::fscanf(pipe, "%ld %lu %lu %lu %ld", &bytes, &read, &kept, &served, &after) : 0;
    const int status = pipe ? pclose(pipe) : -1;
    if (fields != 5 || status != 0 || read != static_cast<unsigned long>(orders)) {
      std::cout << "  " << mode << ": failed\n";
      ++failed;
      continue;
    }
    std::printf(
        "  %-8s %7lu orders read, %7lu kept, %6.1f MB of JSON served, peak +%6.1f MB, "
        "after the read +%6.1f MB\n",
        std::string(mode).c_str(), read, kept, static_cast<double>(served) / 1e6,
        static_cast<double>(bytes) / 1e6, static_cast<double>(after) / 1e6);
  }
  return failed == 0 ? 0 : 1;
}
