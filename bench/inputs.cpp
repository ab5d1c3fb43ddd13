/*
 * Builds seeded, repeatable JSON texts shaped like GitHub GraphQL and REST replies, Shopify REST
 * and GraphQL replies, Discord user and member replies, and fenced issue bodies, for use as
 * benchmark input. Each public function builds its own Random from its seed, so equal arguments
 * always give equal text. The anonymous-namespace helpers take that generator by reference and
 * draw from it in a fixed order, so adding, removing or reordering any draw changes every value
 * after it. Replies are built as ordered_json and dumped compactly. The issue-body functions use a
 * sorted nlohmann::json instead. board_pages chains items_page over consecutive seeds and
 * positions.
 */
#include "inputs.hpp"

#include <array>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

// Members keep the order in which they are added, as the services write them.
using Document = nlohmann::ordered_json;

// splitmix64: small, fast, and the same sequence on every platform (the
// standard distributions are not).
class Random {
 public:
  // The seed is the whole state. Zero works too, because next adds the increment before mixing.
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // Advances the state by a fixed odd increment, then scrambles a copy with two
  // xor-shift-and-multiply rounds and a final xor-shift. Each call uses exactly one step of the
  // sequence.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // A number in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    // Requires low <= high. The remainder picks an offset in a range of high - low + 1 values; for
    // example between(1, 100) maps next() % 100, which is 0..99, onto 1..100.
    return low + next() % (high - low + 1);
  }

  // The bounds are cast to unsigned, so this relies on non-negative bounds, which every caller in
  // this file passes.
  int between_int(int low, int high) {
    return static_cast<int>(
        between(static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high)));
  }

  // Draws 1..100 and succeeds on the first `percent` values: chance(80) is true for draws 1..80,
  // chance(0) never succeeds and chance(100) always does.
  bool chance(int percent) { return between(1, 100) <= static_cast<std::uint64_t>(percent); }

  // Chooses an element by remainder of one draw. N must be non-zero; every table passed here has
  // entries.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& choices) {
    return choices[next() % N];
  }

  // The first character is 1..9 so the number never starts with zero. Any count below 2, including
  // zero or negative, still yields exactly one digit.
  std::string digits(int count) {
    std::string out;
    out.push_back(static_cast<char>('1' + next() % 9));
    while (static_cast<int>(out.size()) < count)
      out.push_back(static_cast<char>('0' + next() % 10));
    return out;
  }

  // The alphabet must be non-empty, since its size is the divisor. Each character costs one draw.
  std::string from_alphabet(std::string_view alphabet, int count) {
    std::string out;
    for (int index = 0; index < count; ++index) out.push_back(alphabet[next() % alphabet.size()]);
    return out;
  }

  // Lowercase hexadecimal only.
  std::string hex(int count) { return from_alphabet("0123456789abcdef", count); }

  // Uppercase, then lowercase, then digits; 62 symbols.
  std::string base62(int count) {
    return from_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", count);
  }

 private:
  // Changed only by next(); every other method reaches the sequence through it.
  std::uint64_t state_;
};

// Some names contain multibyte UTF-8 letters. login_of drops those bytes, so logins stay ASCII.
constexpr std::array<std::string_view, 24> FIRST_NAMES = {
    "Alice", "Bruno", "Chiara", "Dmitri", "Elena", "Farid",   "Greta", "Hiro",
    "Ines",  "Jonas", "Keiko",  "Luis",   "Maya",  "Nikolai", "Olga",  "Pedro",
    "Quinn", "Rosa",  "Søren",  "Tomás",  "Ulla",  "Viktor",  "Wen",   "Zoë"};
// Includes an apostrophe, which login_of drops.
constexpr std::array<std::string_view, 20> LAST_NAMES = {
    "Smith",  "García", "Müller", "Rossi",    "Nakamura", "Kowalski", "Dubois",
    "Novak",  "Silva",  "Jensen", "O'Brien",  "Petrov",   "Haddad",   "Lindqvist",
    "Okafor", "Nguyen", "Bauer",  "Fontaine", "Moreau",   "Castillo"};
// Shared by board item product names, order line item titles and package card product references.
constexpr std::array<std::string_view, 12> PRODUCTS = {
    "Headset",     "Frying Pan",    "Pot",   "Lid",       "Lens Kit",     "Tripod",
    "Travel Case", "Charging Dock", "Strap", "Cable Set", "Cleaning Kit", "Stand"};
// Used both for board select colours and for field option colours.
constexpr std::array<std::string_view, 8> COLORS = {"BLUE", "GREEN", "YELLOW", "ORANGE",
                                                    "RED",  "PINK",  "PURPLE", "GRAY"};
constexpr std::array<std::string_view, 5> STATUSES = {"Todo", "In Progress", "Shipped", "Done",
                                                      "Blocked"};
constexpr std::array<std::string_view, 4> PURPOSES = {"Tester", "Reviewer", "Ambassador",
                                                      "Partner"};
constexpr std::array<std::string_view, 8> CITIES = {"Lisbon", "Osaka",   "Toronto", "Lyon",
                                                    "Tartu",  "Nairobi", "Denver",  "Porto"};
constexpr std::array<std::string_view, 8> WORDS = {
    "shipment", "arrived", "customer", "asked", "replacement", "tracking", "label", "delayed"};

// Joins one first name and one last name with a single space; two draws.
std::string full_name(Random& random) {
  return std::string(random.pick(FIRST_NAMES)) + " " + std::string(random.pick(LAST_NAMES));
}

// Lower-cases ASCII capitals, keeps ASCII lower-case letters and digits, turns spaces into '-',
// drops every other byte, then appends the number. The unsigned cast makes UTF-8 bytes compare
// above 'z' so they fall through. Example: "Søren O'Brien" with 4 gives "sren-obrien4".
std::string login_of(std::string_view name, int number) {
  std::string login;
  for (const char character : name) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= 'A' && byte <= 'Z') {
      login.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      login.push_back(character);
    } else if (character == ' ') {
      login.push_back('-');
    }
  }
  return login + std::to_string(number);
}

// Words are joined by single spaces with no punctuation or capitals; zero words gives an empty
// string.
std::string sentence(Random& random, int words) {
  std::string out;
  for (int index = 0; index < words; ++index) {
    if (index > 0) out.push_back(' ');
    out += random.pick(WORDS);
  }
  return out;
}

// Each part is one single-digit draw placed after a fixed leading digit: month 01–09, day 10–19,
// hour 10–19, minute 20–29, second 00–09, all in UTC with a trailing Z. It costs five draws.
std::string timestamp(Random& random) {
  return "2024-0" + std::to_string(random.between(1, 9)) + "-1" +
         std::to_string(random.between(0, 9)) + "T1" + std::to_string(random.between(0, 9)) + ":2" +
         std::to_string(random.between(0, 9)) + ":0" + std::to_string(random.between(0, 9)) + "Z";
}

// The whole part is 5..400 and the cents are 10..99, so the fraction always has two digits; draws
// 37 and 52 give "37.52".
std::string price(Random& random) {
  return std::to_string(random.between(5, 400)) + "." + std::to_string(random.between(10, 99));
}

// Stores the value under the key named by kind, then the field name: field_value("text", "Rosa",
// "Title") gives {"text":"Rosa","field":{"name":"Title"}}, with the keys in that order.
Document field_value(std::string_view kind, std::string_view value, std::string_view field) {
  Document node = Document::object();
  node[std::string(kind)] = value;
  node["field"] = {{"name", field}};
  return node;
}

// The same layout as a single-select value: option name, option colour, then the owning field.
Document single_select(std::string_view value, std::string_view color, std::string_view field) {
  Document node = Document::object();
  node["name"] = value;
  node["color"] = color;
  node["field"] = {{"name", field}};
  return node;
}

// One project item with 10 to 15 field-value nodes. These are title, status and purpose, an
// optional profile URL, an optional group of four chat fields that appear together, the store URL,
// two prescription texts, the product pair, a date and an empty node. Names and logins depend on
// position, so a page's items differ from each other.
Document board_item(Random& random, int position) {
  const std::string name = full_name(random);
  const std::string login = login_of(name, position);
  Document values = Document::array();
  values.push_back(field_value("text", name, "Title"));
  values.push_back(single_select(random.pick(STATUSES), random.pick(COLORS), "Status"));
  values.push_back(single_select(random.pick(PURPOSES), random.pick(COLORS), "Purpose"));
  // Present in about 80 of 100 items.
  if (random.chance(80)) {
    values.push_back(field_value("url", "https://github.com/" + login, "github_profile_url"));
  }
  // About 85 of 100 items carry all four of these fields; the rest carry none of them.
  if (random.chance(85)) {
    values.push_back(field_value("text", login, "discord_username"));
    values.push_back(field_value("text", random.digits(19), "discord_user_id"));
    values.push_back(field_value("text", "a_" + random.hex(32), "avatar_hash"));
    values.push_back(field_value("text", random.hex(40), "avatar_gh_sha"));
  }
  values.push_back(
      field_value("url", "https://admin.shopify.com/store/fenfold/customers/" + random.digits(13),
                  "Shopify Profile URL"));
  // Gives values from "-0.25" to "-6.25"; the other eye always ends in .75.
  values.push_back(
      field_value("text", "-" + std::to_string(random.between(0, 6)) + ".25", "Vision Rx - OD"));
  values.push_back(
      field_value("text", "-" + std::to_string(random.between(0, 6)) + ".75", "Vision Rx - OS"));
  std::string names;
  std::string urls;
  // One count drives both strings, so product names and URLs line up one to one, each list joined
  // by ", ".
  const int products = random.between_int(1, 3);
  for (int index = 0; index < products; ++index) {
    if (index > 0) {
      names += ", ";
      urls += ", ";
    }
    names += random.pick(PRODUCTS);
    urls += "https://fenfold.myshopify.com/products/p-" + random.digits(6);
  }
  values.push_back(field_value("text", names, "product_names"));
  values.push_back(field_value("text", urls, "product_shopify_urls"));
  // A date field and a repository field: the query selects no text for them.
  values.push_back(
      field_value("date", "2024-06-0" + std::to_string(random.between(1, 9)), "Shipped on"));
  // An object with no keys at all, not a node with a null value.
  values.push_back(Document::object());

  Document item = Document::object();
  // A fixed prefix plus 18 base62 characters; the id is not tied to the position.
  item["id"] = "PVTI_lADOC" + random.base62(18);
  item["fieldValues"] = {{"nodes", std::move(values)}};
  return item;
}

// Appends four Base64 characters taken from bits 23..0 of the position, six bits at a time from
// the high end, then "==". Position 100 gives indexes 0, 0, 1, 36, so "AABk". Only the low 24 bits
// reach the text.
std::string cursor_of(int position) {
  // GitHub's cursors are Base64 of an opaque position.
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string cursor = "Y3Vyc29yOnYyOpHO";
  for (int shift = 18; shift >= 0; shift -= 6) {
    cursor.push_back(ALPHABET[static_cast<std::size_t>((position >> shift) & 63)]);
  }
  return cursor + "==";
}

// Puts the same amount in shop and presentment money, both in EUR.
Document money_set(const std::string& amount) {
  return {{"shop_money", {{"amount", amount}, {"currency_code", "EUR"}}},
          {"presentment_money", {{"amount", amount}, {"currency_code", "EUR"}}}};
}

// The braced list is evaluated left to right, so the draws happen in order: street number, phone,
// city, zip, the address2 chance and its digits, latitude, longitude. address2 is an empty string,
// not null, when absent. Coordinates stay within 38.7–38.7999 and -9.1 to -9.1999.
Document address(Random& random, const std::string& first, const std::string& last) {
  return {{"first_name", first},
          {"address1", std::to_string(random.between(1, 200)) + " Harbour Street"},
          {"phone", "+351 21 " + random.digits(7)},
          {"city", random.pick(CITIES)},
          {"zip", random.digits(5)},
          {"province", nullptr},
          {"country", "Portugal"},
          {"last_name", last},
          {"address2", random.chance(30) ? Document("Apt " + random.digits(2)) : Document("")},
          {"company", nullptr},
          {"latitude", 38.7 + static_cast<double>(random.between(0, 999)) / 10000.0},
          {"longitude", -9.1 - static_cast<double>(random.between(0, 999)) / 10000.0},
          {"name", first + " " + last},
          {"country_code", "PT"},
          {"province_code", nullptr}};
}

// A line item whose price string also fills price_set, and whose 14-digit id also forms the
// GraphQL id. Numeric ids are stored as unsigned JSON integers. Tax and discount amounts are fixed
// at "0.00".
Document line_item(Random& random) {
  const std::string amount = price(random);
  const std::string title(random.pick(PRODUCTS));
  const std::uint64_t id = random.between(10000000000000, 19999999999999);
  return {{"id", id},
          {"admin_graphql_api_id", "gid://shopify/LineItem/" + std::to_string(id)},
          {"fulfillable_quantity", 0},
          {"fulfillment_service", "manual"},
          {"fulfillment_status", "fulfilled"},
          {"gift_card", false},
          {"grams", random.between(100, 3000)},
          {"name", title + " - Default"},
          {"price", amount},
          {"price_set", money_set(amount)},
          {"product_exists", true},
          {"product_id", random.between(7000000000000, 7999999999999)},
          {"properties", Document::array()},
          {"quantity", random.between(1, 3)},
          {"requires_shipping", true},
          {"sku", "FF-" + random.digits(5)},
          {"taxable", true},
          {"title", title},
          {"total_discount", "0.00"},
          {"total_discount_set", money_set("0.00")},
          {"variant_id", random.between(40000000000000, 49999999999999)},
          {"variant_inventory_management", "shopify"},
          {"variant_title", nullptr},
          {"vendor", "FENfold"},
          {"tax_lines",
           {{{"channel_liable", false},
             {"price", "0.00"},
             {"price_set", money_set("0.00")},
             {"rate", 0.23},
             {"title", "IVA"}}}},
          {"duties", Document::array()},
          {"discount_allocations", Document::array()}};
}

// Builds one order. The number fixes the name "#(1000+number)", order_number, the email login and
// the id, which is 5000000000000 + number × 7919; number 1 gives 5000000007919. The customer, line
// items, top-level fields and both addresses draw in that order, so moving one block changes the
// others.
Document order(Random& random, int number) {
  const std::string first(random.pick(FIRST_NAMES));
  const std::string last(random.pick(LAST_NAMES));
  // Built from the undrawn names and the number, so the contact email and the customer email agree
  // unless the customer's is blanked.
  const std::string email = login_of(first + " " + last, number) + "@example.com";
  const std::uint64_t id = 5000000000000 + static_cast<std::uint64_t>(number) * 7919;
  const std::uint64_t customer_id = random.between(6000000000000, 6999999999999);
  const std::string total = price(random);
  // An optional leading tag in about 35 of 100 orders, then either two tags or one, each half the
  // time.
  std::string tags = random.chance(35) ? "fen-fold, " : "";
  tags += random.chance(50) ? "vip, wholesale" : "retail";

  Document customer = {
      {"id", customer_id},
      {"email", random.chance(10) ? "" : email},
      {"created_at", timestamp(random)},
      {"updated_at", timestamp(random)},
      {"first_name", first},
      {"last_name", last},
      {"state", "enabled"},
      {"note", nullptr},
      {"verified_email", true},
      {"multipass_identifier", nullptr},
      {"tax_exempt", false},
      {"phone", nullptr},
      {"email_marketing_consent",
       {{"state", "not_subscribed"},
        {"opt_in_level", "single_opt_in"},
        {"consent_updated_at", nullptr}}},
      {"sms_marketing_consent", nullptr},
      {"tags", ""},
      {"currency", "EUR"},
      {"tax_exemptions", Document::array()},
      {"admin_graphql_api_id", "gid://shopify/Customer/" + std::to_string(customer_id)},
      {"default_address", address(random, first, last)}};

  // One to four line items; the order total is drawn on its own and does not sum them.
  Document items = Document::array();
  const int lines = random.between_int(1, 4);
  for (int index = 0; index < lines; ++index) items.push_back(line_item(random));

  Document element = Document::object();
  element["id"] = id;
  element["admin_graphql_api_id"] = "gid://shopify/Order/" + std::to_string(id);
  element["app_id"] = 580111;
  element["browser_ip"] = "203.0.113." + std::to_string(random.between(1, 254));
  element["buyer_accepts_marketing"] = random.chance(40);
  element["cancel_reason"] = nullptr;
  element["cancelled_at"] = nullptr;
  element["cart_token"] = random.hex(32);
  element["checkout_id"] = random.between(30000000000000, 39999999999999);
  element["checkout_token"] = random.hex(32);
  element["client_details"] = {
      {"accept_language", "en-GB"},  {"browser_height", nullptr},
      {"browser_ip", "203.0.113.7"}, {"browser_width", nullptr},
      {"session_hash", nullptr},     {"user_agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  element["closed_at"] = nullptr;
  element["confirmation_number"] = random.base62(9);
  element["confirmed"] = true;
  element["contact_email"] = email;
  element["created_at"] = timestamp(random);
  element["currency"] = "EUR";
  element["current_subtotal_price"] = total;
  element["current_subtotal_price_set"] = money_set(total);
  element["current_total_discounts"] = "0.00";
  element["current_total_price"] = total;
  element["current_total_price_set"] = money_set(total);
  element["current_total_tax"] = "0.00";
  element["customer_locale"] = "en-PT";
  element["discount_codes"] = Document::array();
  element["email"] = email;
  element["estimated_taxes"] = false;
  element["financial_status"] = "paid";
  // Null in about 30 of 100 orders, otherwise "fulfilled".
  element["fulfillment_status"] = random.chance(30) ? Document(nullptr) : Document("fulfilled");
  element["landing_site"] = "/";
  element["name"] = "#" + std::to_string(1000 + number);
  // An eight-word note in about 20 of 100 orders, otherwise null.
  element["note"] = random.chance(20) ? Document(sentence(random, 8)) : Document(nullptr);
  element["note_attributes"] = Document::array();
  element["number"] = number;
  element["order_number"] = 1000 + number;
  element["order_status_url"] = "https://fenfold.myshopify.com/" + random.digits(8) + "/orders/" +
                                random.hex(32) + "/authenticate?key=" + random.hex(32);
  // A one-string initializer list becomes a JSON array, not an object.
  element["payment_gateway_names"] = {"shopify_payments"};
  element["phone"] = nullptr;
  element["presentment_currency"] = "EUR";
  element["processed_at"] = timestamp(random);
  element["source_name"] = "web";
  element["subtotal_price"] = total;
  element["subtotal_price_set"] = money_set(total);
  element["tags"] = tags;
  element["tax_lines"] = Document::array();
  element["taxes_included"] = true;
  element["test"] = false;
  element["token"] = random.hex(32);
  element["total_discounts"] = "0.00";
  element["total_line_items_price"] = total;
  element["total_price"] = total;
  element["total_price_set"] = money_set(total);
  element["total_tax"] = "0.00";
  element["total_weight"] = random.between(100, 5000);
  element["updated_at"] = timestamp(random);
  element["user_id"] = nullptr;
  // Billing and shipping addresses are drawn separately, so they share the names but differ in
  // street, phone, city and coordinates.
  element["billing_address"] = address(random, first, last);
  element["customer"] = std::move(customer);
  element["discount_applications"] = Document::array();
  element["fulfillments"] = Document::array();
  element["line_items"] = std::move(items);
  element["payment_terms"] = nullptr;
  element["refunds"] = Document::array();
  element["shipping_address"] = address(random, first, last);
  // Triple braces give an array holding one object; with one pair fewer this would become the
  // object itself.
  element["shipping_lines"] = {{{"id", random.between(4000000000000, 4999999999999)},
                                {"carrier_identifier", nullptr},
                                {"code", "Standard"},
                                {"price", "4.90"},
                                {"price_set", money_set("4.90")},
                                {"source", "shopify"},
                                {"title", "Standard"},
                                {"tax_lines", Document::array()},
                                {"discount_allocations", Document::array()}}};
  return element;
}

// Takes the sorted json type, so members come out alphabetically whatever order they were written
// in. The fence has no trailing newline.
std::string fenced(const nlohmann::json& document) {
  // The written issue-body form: sorted members, indented by two spaces.
  return "```json\n" + document.dump(2) + "\n```";
}

}  // namespace

// Items take positions first .. first+count-1, and the end cursor encodes first+count, the
// position just past the page. first 100 with count 50 ends at cursor_of(150). has_next is copied
// as given. The result is compact JSON under data.node.items.
std::string items_page(std::uint64_t seed, int first, int count, bool has_next) {
  Random random(seed);
  Document nodes = Document::array();
  for (int index = 0; index < count; ++index) nodes.push_back(board_item(random, first + index));
  Document page_info = Document::object();
  page_info["hasNextPage"] = has_next;
  page_info["endCursor"] = cursor_of(first + count);
  Document items = Document::object();
  items["pageInfo"] = std::move(page_info);
  items["nodes"] = std::move(nodes);
  Document answer = {{"data", {{"node", {{"items", std::move(items)}}}}}};
  return answer.dump();
}

// Field names cycle through the table, so count above 30 repeats names with new ids. Only five
// names are single-select; each of those gets five options drawn from STATUSES and COLORS, so
// option names may repeat within one field. Every other field reports TEXT.
std::string fields_answer(std::uint64_t seed, int count) {
  static constexpr std::array<std::string_view, 30> NAMES = {"Title",
                                                             "Assignees",
                                                             "Status",
                                                             "Labels",
                                                             "Linked pull requests",
                                                             "Milestone",
                                                             "Repository",
                                                             "Reviewers",
                                                             "Parent issue",
                                                             "Sub-issues progress",
                                                             "Purpose",
                                                             "github_profile_url",
                                                             "discord_username",
                                                             "discord_user_id",
                                                             "avatar_hash",
                                                             "avatar_gh_sha",
                                                             "Shopify Profile URL",
                                                             "Vision Rx - OD",
                                                             "product_names",
                                                             "product_shopify_urls",
                                                             "Priority",
                                                             "Size",
                                                             "Estimate",
                                                             "Iteration",
                                                             "Start date",
                                                             "Target date",
                                                             "Shipped on",
                                                             "Notes",
                                                             "Region",
                                                             "Vision Rx - OS"};
  Random random(seed);
  Document nodes = Document::array();
  for (int index = 0; index < count; ++index) {
    // Index 30 wraps back to "Title", 31 to "Assignees", and so on.
    const auto name = NAMES[static_cast<std::size_t>(index) % NAMES.size()];
    const bool select = name == "Status" || name == "Purpose" || name == "Priority" ||
                        name == "Size" || name == "Region";
    Document node = Document::object();
    // The id prefix follows the field type, followed by 18 base62 characters.
    node["id"] = std::string(select ? "PVTSSF_lADOC" : "PVTF_lADOC") + random.base62(18);
    node["name"] = name;
    node["dataType"] = select ? "SINGLE_SELECT" : "TEXT";
    if (select) {
      Document options = Document::array();
      for (int option = 0; option < 5; ++option) {
        options.push_back({{"id", random.hex(8)},
                           {"name", std::string(random.pick(STATUSES))},
                           {"color", std::string(random.pick(COLORS))},
                           {"description", ""}});
      }
      node["options"] = std::move(options);
    }
    nodes.push_back(std::move(node));
  }
  Document answer = {{"data", {{"node", {{"fields", {{"nodes", std::move(nodes)}}}}}}}};
  return answer.dump();
}

// The reply to adding a draft issue: one new item id and nothing else.
std::string add_item_answer(std::uint64_t seed) {
  Random random(seed);
  Document answer = {{"data",
                      {{"addProjectV2DraftIssue",
                        {{"projectItem", {{"id", "PVTI_lADOC" + random.base62(18)}}}}}}}};
  return answer.dump();
}

// Order numbers start at 1, so the first order is "#1001" with id 5000000007919.
std::string orders_listing(std::uint64_t seed, int count) {
  Random random(seed);
  Document orders = Document::array();
  for (int index = 0; index < count; ++index) orders.push_back(order(random, index + 1));
  Document answer = {{"orders", std::move(orders)}};
  return answer.dump();
}

// Each fulfillment has one to four line items, and all of them name order 5000000007919 and
// "#1001.F<n>", which matches order number 1 from orders_listing. One tracking number fills the
// single fields, the lists and both UPS URLs.
std::string fulfillments_listing(std::uint64_t seed, int count) {
  Random random(seed);
  static constexpr std::array<std::string_view, 4> SHIPMENT = {"in_transit", "delivered",
                                                               "out_for_delivery", "label_printed"};
  Document fulfillments = Document::array();
  for (int index = 0; index < count; ++index) {
    const std::uint64_t id = random.between(4000000000000, 4999999999999);
    const std::string number = "1Z" + random.base62(16);
    Document items = Document::array();
    const int lines = random.between_int(1, 4);
    for (int line = 0; line < lines; ++line) items.push_back(line_item(random));
    Document element = Document::object();
    element["id"] = id;
    element["admin_graphql_api_id"] = "gid://shopify/Fulfillment/" + std::to_string(id);
    element["created_at"] = timestamp(random);
    element["location_id"] = random.between(60000000000, 69999999999);
    element["name"] = "#1001.F" + std::to_string(index + 1);
    element["order_id"] = 5000000007919;
    element["origin_address"] = Document::object();
    element["receipt"] = Document::object();
    element["service"] = "manual";
    element["shipment_status"] = random.pick(SHIPMENT);
    element["status"] = "success";
    element["tracking_company"] = "UPS";
    element["tracking_number"] = number;
    // A single-string list, so a one-element array.
    element["tracking_numbers"] = {number};
    element["tracking_url"] = "https://www.ups.com/track?tracknum=" + number;
    element["tracking_urls"] = {"https://www.ups.com/track?tracknum=" + number};
    element["updated_at"] = timestamp(random);
    element["line_items"] = std::move(items);
    fulfillments.push_back(std::move(element));
  }
  Document answer = {{"fulfillments", std::move(fulfillments)}};
  return answer.dump();
}

// A Link header with two entries, previous then next, on the same base URL; each page_info token
// is 48 fresh base62 characters.
std::string link_header(std::uint64_t seed) {
  Random random(seed);
  const std::string base = "https://fenfold.myshopify.com/admin/api/2024-01/orders.json?limit=250";
  return "<" + base + "&page_info=" + random.base62(48) + ">; rel=\"previous\", <" + base +
         "&page_info=" + random.base62(48) + ">; rel=\"next\"";
}

// A code-span marker line and a blank line, then one quoted italic line per entry with 4 to 14
// words. Lines are joined by '\n' with no trailing newline; zero lines leaves only the header and
// the blank line.
std::string note_body(std::uint64_t seed, int lines) {
  Random random(seed);
  std::string body = "`ff-note`\n\n";
  for (int line = 0; line < lines; ++line) {
    if (line > 0) body += '\n';
    body += "> _" + sentence(random, random.between_int(4, 14)) + "_";
  }
  return body;
}

// Comments alternate in kind: even indexes carry a note body and odd ones a plain reply with CRLF
// breaks and two dash list lines. Logins use the index, so they differ between comments.
std::string comment_list(std::uint64_t seed, int count) {
  Random random(seed);
  Document comments = Document::array();
  for (int index = 0; index < count; ++index) {
    const std::string login = login_of(full_name(random), index);
    std::string body;
    if (index % 2 == 0) {
      // note_body runs on its own generator seeded from one draw here, so its sentences do not use
      // up this generator's sequence.
      body = note_body(random.next(), random.between_int(3, 8));
    } else {
      body = "Thanks, " + sentence(random, random.between_int(10, 30)) + ".\r\n\r\n- " +
             sentence(random, 6) + "\r\n- " + sentence(random, 5);
    }
    Document comment = Document::object();
    comment["id"] = "IC_kwDOK" + random.base62(16);
    comment["author"] = {{"login", login}};
    comment["authorAssociation"] = "MEMBER";
    comment["body"] = std::move(body);
    comment["createdAt"] = timestamp(random);
    comment["includesCreatedEdit"] = false;
    comment["isMinimized"] = false;
    comment["minimizedReason"] = "";
    comment["reactionGroups"] = Document::array();
    // An issue number 1..900 and a ten-digit comment anchor, both drawn, so comments need not
    // share an issue.
    comment["url"] = "https://github.com/Velmorra/corvane-outgoing/issues/" +
                     std::to_string(random.between(1, 900)) + "#issuecomment-" + random.digits(10);
    comment["viewerDidAuthor"] = random.chance(50);
    comments.push_back(std::move(comment));
  }
  Document answer = {{"comments", std::move(comments)}};
  return answer.dump();
}

// One reference per product, each with its own id, serial and name. Built with the sorted json
// type, so the fenced output lists members alphabetically. The recipient key always ends in 7.
std::string card_body(std::uint64_t seed, int products) {
  Random random(seed);
  nlohmann::json refs = nlohmann::json::array();
  for (int index = 0; index < products; ++index) {
    refs.push_back({{"product_id", "prod_" + random.digits(6)},
                    {"serial_id", "HMD-" + random.digits(4)},
                    {"product_name", std::string(random.pick(PRODUCTS))}});
  }
  const nlohmann::json card = {{"schema_version", 1},
                               {"card_id", "pkg_" + random.hex(12)},
                               {"recipient_key", login_of(full_name(random), 7)},
                               {"shopify_order_id", random.digits(13)},
                               {"product_refs", std::move(refs)},
                               {"shipment_status", "InTransit"},
                               {"shipment_status_date", "2026-03-15"}};
  return fenced(card);
}

std::string product_body(std::uint64_t seed) {
  Random random(seed);
  // The same product id appears in the product_id and inside the image URL.
  const std::string id = "PROD-HMD-" + random.digits(2);
  const nlohmann::json product = {
      {"schema_version", 1},
      {"product_id", id},
      {"image_url",
       "https://raw.githubusercontent.com/Velmorra/corvane-outgoing/product-images/images/" + id +
           ".jpg"},
      {"shopify_product_url", "https://fenfold.myshopify.com/products/p-" + random.digits(6)}};
  return fenced(product);
}

// A unit in the assigned state; its serial, product and card ids are drawn independently, so they
// need not match card_body or product_body.
std::string unit_body(std::uint64_t seed) {
  Random random(seed);
  const nlohmann::json unit = {{"schema_version", 1},
                               {"serial_id", "HMD-" + random.digits(4)},
                               {"product_id", "PROD-HMD-" + random.digits(2)},
                               {"state", "assigned"},
                               {"assigned_card_id", "pkg_" + random.hex(12)}};
  return fenced(unit);
}

// The content is random Base64-alphabet text of the right length, not the encoding of real bytes,
// and carries no '=' padding. The size field repeats image_bytes.
std::string contents_answer(std::uint64_t seed, int image_bytes) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Random random(seed);
  // Base64 of `image_bytes` bytes, wrapped at 60 characters as GitHub sends it.
  const int characters = (image_bytes + 2) / 3 * 4;
  std::string content;
  for (int index = 0; index < characters; ++index) {
    // Breaks before every 60th character after the first; with the final newline, 136 characters
    // form lines of 60, 60 and 16, each ended by '\n'.
    if (index > 0 && index % 60 == 0) content.push_back('\n');
    content.push_back(ALPHABET[random.next() % 64]);
  }
  content.push_back('\n');
  // Drawn after the content, so changing image_bytes changes the sha and the path too.
  const std::string sha = random.hex(40);
  const std::string path = random.digits(18) + ".png";
  const std::string api = "https://api.github.com/repos/Velmorra/corvane-outgoing";
  Document answer = Document::object();
  answer["name"] = path;
  answer["path"] = path;
  answer["sha"] = sha;
  answer["size"] = image_bytes;
  answer["url"] = api + "/contents/" + path + "?ref=recipient-avatars";
  answer["html_url"] =
      "https://github.com/Velmorra/corvane-outgoing/blob/recipient-avatars/" + path;
  answer["git_url"] = api + "/git/blobs/" + sha;
  answer["download_url"] =
      "https://raw.githubusercontent.com/Velmorra/corvane-outgoing/recipient-avatars/" + path;
  answer["type"] = "file";
  answer["content"] = std::move(content);
  answer["encoding"] = "base64";
  answer["_links"] = {{"self", api + "/contents/" + path + "?ref=recipient-avatars"},
                      {"git", api + "/git/blobs/" + sha},
                      {"html", "https://github.com/Velmorra/corvane-outgoing/blob/" + path}};
  return answer.dump();
}

// Reply to a file upload: a content object and a commit object. The same person serves as author
// and committer, the tree URL and tree sha are separate draws, and the size is drawn here rather
// than taken from an input.
std::string upload_answer(std::uint64_t seed) {
  Random random(seed);
  const std::string sha = random.hex(40);
  const std::string commit = random.hex(40);
  const std::string path = random.digits(18) + ".png";
  const std::string api = "https://api.github.com/repos/Velmorra/corvane-outgoing";
  Document person = {
      {"name", "fenfold-bot"}, {"email", "bot@example.com"}, {"date", "2024-06-01T10:00:00Z"}};
  Document answer = Document::object();
  answer["content"] = {{"name", path},
                       {"path", path},
                       {"sha", sha},
                       {"size", random.between(20000, 60000)},
                       {"url", api + "/contents/" + path + "?ref=recipient-avatars"},
                       {"html_url", "https://github.com/Velmorra/corvane-outgoing/blob/" + path},
                       {"git_url", api + "/git/blobs/" + sha},
                       {"download_url", "https://raw.githubusercontent.com/x/" + path},
                       {"type", "file"}};
  answer["commit"] = {
      {"sha", commit},
      {"node_id", "C_kwDOK" + random.base62(30)},
      {"url", api + "/git/commits/" + commit},
      {"html_url", "https://github.com/Velmorra/corvane-outgoing/commit/" + commit},
      {"author", person},
      {"committer", person},
      {"tree", {{"url", api + "/git/trees/" + random.hex(40)}, {"sha", random.hex(40)}}},
      {"message", "chore(avatars): update " + path},
      {"parents", {{{"url", api + "/git/commits/x"}, {"sha", random.hex(40)}}}},
      {"verification",
       {{"verified", false},
        {"reason", "unsigned"},
        {"signature", nullptr},
        {"payload", nullptr}}}};
  return answer.dump();
}

// One to six return lines per return, each with quantity 1..4. The cost block in extensions is
// fixed whatever the count.
std::string returns_answer(std::uint64_t seed, int count) {
  static constexpr std::array<std::string_view, 5> STATES = {"REQUESTED", "APPROVED", "OPEN",
                                                             "CLOSED", "DECLINED"};
  Random random(seed);
  Document nodes = Document::array();
  for (int index = 0; index < count; ++index) {
    Document lines = Document::array();
    const int line_count = random.between_int(1, 6);
    for (int line = 0; line < line_count; ++line) {
      lines.push_back({{"quantity", random.between(1, 4)}});
    }
    Document node = Document::object();
    node["id"] = "gid://shopify/Return/" + random.digits(11);
    // Index 0 gives "#1010-R1" and index 95 gives "#10105-R1", since the index is appended as
    // plain digits.
    node["name"] = "#10" + std::to_string(10 + index) + "-R1";
    node["status"] = random.pick(STATES);
    node["returnLineItems"] = {{"nodes", std::move(lines)}};
    nodes.push_back(std::move(node));
  }
  Document answer = Document::object();
  answer["data"] = {{"order", {{"returns", {{"nodes", std::move(nodes)}}}}}};
  answer["extensions"] = {
      {"cost",
       {{"requestedQueryCost", 542},
        {"actualQueryCost", 97},
        {"throttleStatus",
         {{"maximumAvailable", 2000.0}, {"currentlyAvailable", 1903}, {"restoreRate", 100.0}}}}}};
  return answer.dump();
}

// Spreads the requested deliveries over orders of two to five each, clipping the last to what
// remains. For seven deliveries, draws of 5 then 4 give orders of 5 and 2. Zero or fewer
// deliveries gives an empty node list.
std::string tracking_answer(std::uint64_t seed, int deliveries) {
  Random random(seed);
  Document orders = Document::array();
  int made = 0;
  while (made < deliveries) {
    Document list = Document::array();
    const int in_order = std::min(random.between_int(2, 5), deliveries - made);
    // made rises with index, so the outer loop stops at exactly `deliveries`.
    for (int index = 0; index < in_order; ++index, ++made) {
      Document delivery = Document::object();
      delivery["id"] = "gid://shopify/ReverseDelivery/" + random.digits(10);
      // About 15 of 100 deliveries have a null deliverable; of the rest, about 10 of 100 have a
      // null tracking number.
      if (random.chance(15)) {
        delivery["deliverable"] = nullptr;
      } else {
        delivery["deliverable"] = {
            {"tracking",
             {{"number",
               random.chance(10) ? Document(nullptr) : Document("1Z" + random.base62(16))}}}};
      }
      list.push_back(std::move(delivery));
    }
    Document order_node = Document::object();
    // Drawn after the deliveries, so the status does not depend on how many an order holds.
    order_node["status"] = random.chance(50) ? "COMPLETED" : "OPEN";
    order_node["reverseDeliveries"] = {{"nodes", std::move(list)}};
    orders.push_back(std::move(order_node));
  }
  Document answer = Document::object();
  answer["data"] = {{"node", {{"reverseFulfillmentOrders", {{"nodes", std::move(orders)}}}}}};
  answer["extensions"] = {
      {"cost",
       {{"requestedQueryCost", 212},
        {"actualQueryCost", 31},
        {"throttleStatus",
         {{"maximumAvailable", 2000.0}, {"currentlyAvailable", 1969}, {"restoreRate", 100.0}}}}}};
  return answer.dump();
}

namespace {

// Fields shared by the user reply and each member's user. The id is 18 digits, and the avatar is a
// 32-character hex hash in about 70 of 100 users, otherwise null. The discriminator is always "0".
Document discord_user(Random& random, const std::string& username, const std::string& global) {
  Document user = Document::object();
  user["id"] = random.digits(18);
  user["username"] = username;
  user["avatar"] = random.chance(70) ? Document(random.hex(32)) : Document(nullptr);
  user["discriminator"] = "0";
  user["public_flags"] = 0;
  user["flags"] = 0;
  user["banner"] = nullptr;
  user["accent_color"] = nullptr;
  user["global_name"] = global;
  user["avatar_decoration_data"] = nullptr;
  user["banner_color"] = nullptr;
  user["clan"] = nullptr;
  return user;
}

}  // namespace

// Adds account-only fields to the shared user fields. The username keeps login_of's hyphen and
// always ends in 3.
std::string user_object(std::uint64_t seed) {
  Random random(seed);
  const std::string name = full_name(random);
  Document user = discord_user(random, login_of(name, 3), name);
  user["mfa_enabled"] = true;
  user["locale"] = "en-GB";
  user["premium_type"] = 0;
  return user.dump();
}

// Returns a bare JSON array, not an object. last_username receives the username of the final
// member and is left untouched when count is zero or less.
std::string member_search_answer(std::uint64_t seed, int count, std::string& last_username) {
  Random random(seed);
  Document members = Document::array();
  for (int index = 0; index < count; ++index) {
    const std::string name = full_name(random);
    // Discord user names are lower case; the number keeps them apart.
    std::string username = login_of(name, index);
    // Hyphens become dots, so "Maya Nguyen" at index 2 gives "maya.nguyen2".
    for (char& character : username) {
      if (character == '-') character = '.';
    }
    Document member = Document::object();
    member["avatar"] = nullptr;
    member["banner"] = nullptr;
    member["communication_disabled_until"] = nullptr;
    member["flags"] = 0;
    member["joined_at"] = timestamp(random);
    // The nickname is the full name in about 20 of 100 members, otherwise null.
    member["nick"] = random.chance(20) ? Document(name) : Document(nullptr);
    member["pending"] = false;
    member["premium_since"] = nullptr;
    // Two 18-digit role ids as an array of two strings.
    member["roles"] = {random.digits(18), random.digits(18)};
    member["unusual_dm_activity_until"] = nullptr;
    member["user"] = discord_user(random, username, name);
    member["mute"] = false;
    member["deaf"] = false;
    members.push_back(std::move(member));
    last_username = username;
  }
  return members.dump();
}

// Page p uses seed + p and starts at position p × items_per_page, so each page's end cursor names
// the first position of the next page. Every page but the last reports a next page. Zero or fewer
// pages gives an empty vector.
std::vector<std::string> board_pages(std::uint64_t seed, int pages, int items_per_page) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(pages));
  for (int page = 0; page < pages; ++page) {
    texts.push_back(items_page(seed + static_cast<std::uint64_t>(page), page * items_per_page,
                               items_per_page, page + 1 < pages));
  }
  return texts;
}

}  // namespace bench
