// A relay's Retry-After is real protocol time: `tw` has no sleeping seam a
// process test can reach, so this waits for real, in an executable of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "tw_process_fixture.hpp"

namespace {

class RetryAfterTest : public tw_test::TwProcessTest {};

TEST_F(RetryAfterTest, TwWaitsAsTheRelayAsksThenSucceeds) {
  relay.seed(tw_test::make_event(owner, 39000, "", {{"d", "00000000-0000-4000-8000-000000000001"}, {"name", "one"}}, 10));
  relay.add_fault({.method = "POST", .path = "/query", .status = 429, .body = R"({"error":"rate-limited"})",
                   .headers = {{"Retry-After", "5"}}});
  const auto start = std::chrono::steady_clock::now();
  auto r = tw({"channels", "list"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 1u);
  EXPECT_GE(took, std::chrono::seconds(5));
  std::size_t refused = 0;
  for (const auto& q : relay.requests()) refused += q.path() == "/query" && q.status == 429;
  EXPECT_EQ(refused, 1u);
}

}  // namespace
