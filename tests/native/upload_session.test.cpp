// The shared session's one-refresh-at-a-time rule: concurrent callers whose token was
// refused share one exchange, a newer pair is taken without refreshing, a refused
// exchange takes a pair the page hands over meanwhile, and nothing brings the tokens
// back after a sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "upload/session.h"

using namespace korvelle;
using namespace korvelle::upload;
using namespace std::chrono_literals;

namespace {

const SessionData kOld{"http://svc", "access-1", "refresh-1"};
const SessionData kNew{"http://svc", "access-2", "refresh-2"};
const SessionData kPage{"http://svc", "access-p", "refresh-p"};

}  // namespace

TEST(SharedSession, ConcurrentCallersShareOneExchange) {
  ApiSession shared;
  shared.set(kOld);
  std::atomic<int> exchanges = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto exchange = [&](const SessionData& from) -> Result<SessionData> {
    ++exchanges;
    EXPECT_EQ(from, kOld);
    released.wait();  // the others arrive while this exchange is under way
    return kNew;
  };
  std::vector<std::future<Result<Renewal>>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return shared.renew(kOld.access_token, exchange); }));
  std::this_thread::sleep_for(200ms);
  release.set_value();
  int made_here = 0;
  for (auto& c : callers) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session, kNew);
    made_here += r->refreshed_here ? 1 : 0;
  }
  EXPECT_EQ(exchanges.load(), 1);
  EXPECT_EQ(made_here, 1);  // one announcement
  EXPECT_EQ(shared.get(), kNew);
}

TEST(SharedSession, RenewalCases) {
  struct Case {
    std::string name;
    std::optional<SessionData> shared;     // before the call
    Result<SessionData> exchange_answer;   // what the refresh request answers
    std::function<void(std::shared_ptr<ApiSession>)> meanwhile;  // during the exchange
    int exchanges;
    std::optional<SessionData> answer;     // nothing: fails with `error`
    std::string error;
    std::optional<SessionData> shared_after;
  };
  auto page_hands_over = [](std::shared_ptr<ApiSession> s) { s->set(kPage); };
  auto page_hands_over_late = [](std::shared_ptr<ApiSession> s) {
    std::thread([s] {
      std::this_thread::sleep_for(100ms);
      s->set(kPage);
    }).detach();
  };
  auto signs_out = [](std::shared_ptr<ApiSession> s) { s->clear(); };
  const std::vector<Case> cases = {
      {"a newer pair is taken without refreshing", kPage, kNew, {}, 0, kPage, "", kPage},
      {"refreshed", kOld, kNew, {}, 1, kNew, "", kNew},
      {"signed out before", std::nullopt, kNew, {}, 0, std::nullopt, kSignedOutText, std::nullopt},
      {"signed out during the refresh: the answer is dropped", kOld, kNew, signs_out, 1, std::nullopt, kSignedOutText,
       std::nullopt},
      {"the page's pair handed over during the refresh wins", kOld, kNew, page_hands_over, 1, kPage, "", kPage},
      {"refused, the page's pair arrives just after", kOld, fail(kSessionExpiredText), page_hands_over_late, 1, kPage,
       "", kPage},
      {"refused, nothing arrives", kOld, fail(kSessionExpiredText), {}, 1, std::nullopt, kSessionExpiredText, kOld},
      {"network failure", kOld, fail("Couldn't connect to server"), {}, 1, std::nullopt, "Couldn't connect to server",
       kOld},
  };
  for (const auto& tc : cases) {
    auto shared = std::make_shared<ApiSession>(500ms);
    if (tc.shared) shared->set(*tc.shared);
    int exchanges = 0;
    auto r = shared->renew(kOld.access_token, [&](const SessionData&) {
      ++exchanges;
      if (tc.meanwhile) tc.meanwhile(shared);
      return tc.exchange_answer;
    });
    EXPECT_EQ(exchanges, tc.exchanges) << tc.name;
    if (tc.answer) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error();
      EXPECT_EQ(r->session, *tc.answer) << tc.name;
      EXPECT_EQ(r->refreshed_here, tc.exchanges == 1 && *tc.answer == kNew) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error(), tc.error) << tc.name;
    }
    EXPECT_EQ(shared->get(), tc.shared_after) << tc.name;
  }
}

TEST(SharedSession, AHandOverOfASpentPairKeepsTheNewerOne) {
  ApiSession shared;
  shared.set(kOld);
  ASSERT_TRUE(shared.renew(kOld.access_token, [](const SessionData&) -> Result<SessionData> { return kNew; }));
  shared.set(kOld);  // the page had not heard of the refresh yet
  EXPECT_EQ(shared.get(), kNew);
  shared.set(kPage);
  EXPECT_EQ(shared.get(), kPage);
  shared.clear();
  shared.set(kOld);  // after a sign-out anything handed over counts
  EXPECT_EQ(shared.get(), kOld);
}
