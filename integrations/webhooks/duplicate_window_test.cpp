#include "integrations/webhooks/duplicate_window.hpp"

#include <future>
#include <thread>

#include "integrations/testing/test_support.hpp"

namespace integrations::webhooks::duplicate_window::tests {
namespace {

using namespace std::chrono_literals;
const std::chrono::system_clock::time_point T0{std::chrono::hours(24 * 365 * 54)};

Claim::Outcome claim_and_commit(DuplicateWindow& window, const std::string& key,
                                std::chrono::system_clock::time_point now) {
  const auto claim = window.claim(key, now);
  if (claim.outcome == Claim::New) window.commit(key, now);
  return claim.outcome;
}

}  // namespace

TEST_CASE("webhooks::duplicate_window::tests::an_event_is_handed_on_once_within_the_window") {
  DuplicateWindow window(Options{.max_ids = 3, .max_age = 60s});
  const std::string a = key(verification::Service::Shopify, "orders/create", "e-1");
  CHECK(a == "shopify orders/create e-1");
  CHECK(claim_and_commit(window, a, T0) == Claim::New);
  CHECK(claim_and_commit(window, a, T0 + 59s) == Claim::Duplicate);
  // The same id under another topic or service is another event.
  CHECK(claim_and_commit(window, key(verification::Service::Shopify, "orders/updated", "e-1"), T0) ==
        Claim::New);
  CHECK(claim_and_commit(window, key(verification::Service::Github, "orders/create", "e-1"), T0) ==
        Claim::New);
  CHECK(window.remembered() == 3);

  // The count bound: a fourth key pushes out the oldest.
  CHECK(claim_and_commit(window, "k4", T0 + 1s) == Claim::New);
  CHECK(window.remembered() == 3);
  CHECK(claim_and_commit(window, a, T0 + 2s) == Claim::New);

  // The time bound: after max_age every key is forgotten.
  CHECK(claim_and_commit(window, "k4", T0 + 30s) == Claim::Duplicate);
  // At T0 + 62 s the keys of T0 and T0 + 1 s are over 60 s old; a's of T0 + 2 s is not.
  CHECK(claim_and_commit(window, "k4", T0 + 62s) == Claim::New);
  CHECK(window.remembered() == 2);
  CHECK(claim_and_commit(window, a, T0 + 62s) == Claim::Duplicate);
}

TEST_CASE("webhooks::duplicate_window::tests::a_pending_claim_decides_for_its_duplicates") {
  DuplicateWindow window(Options{.max_wait = 5s});
  SUBCASE("committed: the waiting claim is a duplicate") {
    REQUIRE(window.claim("k", T0).outcome == Claim::New);
    auto second = std::async(std::launch::async, [&] { return window.claim("k", T0).outcome; });
    CHECK(second.wait_for(50ms) == std::future_status::timeout);
    window.commit("k", T0);
    CHECK(second.get() == Claim::Duplicate);
  }
  SUBCASE("released: the waiting claim takes the key") {
    REQUIRE(window.claim("k", T0).outcome == Claim::New);
    CHECK(window.pending() == 1);
    auto second = std::async(std::launch::async, [&] { return window.claim("k", T0).outcome; });
    window.release("k");
    CHECK(second.get() == Claim::New);
    window.commit("k", T0);
    CHECK(window.pending() == 0);
    CHECK(claim_and_commit(window, "k", T0) == Claim::Duplicate);
  }
  SUBCASE("a claim that waits too long is busy") {
    DuplicateWindow impatient(Options{.max_wait = 20ms});
    REQUIRE(impatient.claim("k", T0).outcome == Claim::New);
    CHECK(impatient.claim("k", T0).outcome == Claim::Busy);
    // Pending keys are never evicted by the bounds.
    CHECK(impatient.pending() == 1);
  }
}

}  // namespace integrations::webhooks::duplicate_window::tests

namespace integrations::webhooks::duplicate_window::tests {

TEST_CASE("webhooks::duplicate_window::tests::the_body_key_is_the_digest_of_the_signed_bytes") {
  using verification::Service;
  // SHA-256 of "abc" (FIPS 180-2's first example).
  CHECK(body_key(Service::Github, "abc") ==
        "github sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  CHECK(body_key(Service::Shopify, "") ==
        "shopify sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One byte apart, or the same bytes for the other service: other keys.
  CHECK(body_key(Service::Github, "{\"id\":1}") != body_key(Service::Github, "{\"id\":2}"));
  CHECK(body_key(Service::Github, "{}") != body_key(Service::Shopify, "{}"));
}

}  // namespace integrations::webhooks::duplicate_window::tests
