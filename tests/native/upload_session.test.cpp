// The shared session's one-refresh-at-a-time rule: concurrent callers whose token was
// refused share one exchange, a newer pair is taken without refreshing, a refused
// exchange takes a newer pair held or stored by then, nothing brings the tokens back
// after a sign-out, another account's session is never taken, and the page's refresh
// never sends a refresh token the process already spent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "upload/session.h"

using namespace korvelle;
using namespace korvelle::upload;
using namespace std::chrono_literals;

namespace {

const SessionData kOld{"http://svc", "access-1", "refresh-1", "dana"};
const SessionData kNew{"http://svc", "access-2", "refresh-2", "dana"};
const SessionData kPage{"http://svc", "access-p", "refresh-p", "dana"};
const SessionData kErin{"http://svc", "access-e", "refresh-e", "erin"};

// A settings file in memory, written the way the app's store writes it.
struct MemoryStore {
  std::mutex mutex;
  std::optional<SessionData> stored;
  std::vector<std::string> events;  // "saved <refresh>", in order

  ApiSession::Store store() {
    return {[this](const SessionData& from, const SessionData& fresh) {
              std::lock_guard lock(mutex);
              if (stored && stored->user_id == from.user_id && stored->refresh_token == from.refresh_token) stored = fresh;
              events.push_back("saved " + fresh.refresh_token);
            },
            [this] {
              std::lock_guard lock(mutex);
              return stored;
            }};
  }
};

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
    callers.push_back(std::async(std::launch::async, [&] { return shared.renew(kOld, exchange); }));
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
  auto signs_out = [](std::shared_ptr<ApiSession> s) { s->clear(); };
  auto erin_signs_in = [](std::shared_ptr<ApiSession> s) {
    s->clear();
    s->set(kErin);
  };
  const std::vector<Case> cases = {
      {"a newer pair is taken without refreshing", kPage, kNew, {}, 0, kPage, "", kPage},
      {"refreshed", kOld, kNew, {}, 1, kNew, "", kNew},
      {"signed out before", std::nullopt, kNew, {}, 0, std::nullopt, kSignedOutText, std::nullopt},
      {"signed out during the refresh: the answer is dropped", kOld, kNew, signs_out, 1, std::nullopt, kSignedOutText,
       std::nullopt},
      {"the page's pair handed over during the refresh wins", kOld, kNew, page_hands_over, 1, kPage, "", kPage},
      {"another account signed in before: its session is not taken", kErin, kNew, {}, 0, std::nullopt, kSignedOutText,
       kErin},
      {"another account signed in during the refresh: the answer is dropped", kOld, kNew, erin_signs_in, 1,
       std::nullopt, kSignedOutText, kErin},
      {"refused after the page handed a newer pair over", kOld, fail(kSessionExpiredText), page_hands_over, 1, kPage,
       "", kPage},
      {"refused, nothing arrives", kOld, fail(kSessionExpiredText), {}, 1, std::nullopt, kSessionExpiredText, kOld},
      {"network failure", kOld, fail("Couldn't connect to server"), {}, 1, std::nullopt, "Couldn't connect to server",
       kOld},
  };
  for (const auto& tc : cases) {
    auto shared = std::make_shared<ApiSession>();
    if (tc.shared) shared->set(*tc.shared);
    int exchanges = 0;
    auto r = shared->renew(kOld, [&](const SessionData&) {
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
  ASSERT_TRUE(shared.renew(kOld, [](const SessionData&) -> Result<SessionData> { return kNew; }));
  shared.set(kOld);  // the page had not heard of the refresh yet
  EXPECT_EQ(shared.get(), kNew);
  shared.set(kPage);
  EXPECT_EQ(shared.get(), kPage);
  shared.clear();
  shared.set(kOld);  // after a sign-out anything handed over counts
  EXPECT_EQ(shared.get(), kOld);
}

// The settings file takes a new pair before anyone hears of it, and a refused exchange
// goes on with a newer pair found there.
TEST(SharedSession, ANewPairIsStoredBeforeItIsAnswered) {
  MemoryStore file;
  file.stored = kOld;
  ApiSession shared(file.store());
  shared.set(kOld);
  auto r = shared.renew(kOld, [&](const SessionData&) -> Result<SessionData> {
    file.events.push_back("exchanged");
    return kNew;
  });
  ASSERT_TRUE(r) << r.error();
  file.events.push_back("answered");
  EXPECT_EQ(file.events, (std::vector<std::string>{"exchanged", "saved refresh-2", "answered"}));
  EXPECT_EQ(file.stored, kNew);

  // Another account's file is never written over.
  file.stored = kErin;
  ApiSession other(file.store());
  other.set(kOld);
  ASSERT_TRUE(other.renew(kOld, [](const SessionData&) -> Result<SessionData> { return kNew; }));
  EXPECT_EQ(file.stored, kErin);

  // Refused, but the file holds a newer pair of the same account: that one is taken.
  file.stored = kPage;
  ApiSession behind(file.store());
  behind.set(kOld);
  auto taken = behind.renew(kOld, [](const SessionData&) -> Result<SessionData> { return fail(kSessionExpiredText); });
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->session, kPage);
  EXPECT_EQ(behind.get(), kPage);
}

// The page refreshes through the process: a refresh token the upload worker spent is
// never sent again, an exchange under way is waited for however long it takes, and
// each token goes to the service once.
TEST(SharedSession, ThePagesRefreshNeverSendsASpentToken) {
  MemoryStore file;
  file.stored = kOld;
  auto shared = std::make_shared<ApiSession>(file.store());
  shared->set(kOld);
  std::mutex sent_mutex;
  std::vector<std::string> sent;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto slow_exchange = [&](const SessionData& from) -> Result<SessionData> {
    {
      std::lock_guard lock(sent_mutex);
      sent.push_back(from.refresh_token);
    }
    released.wait();  // an answer slower than any fixed wait
    return kNew;
  };
  auto worker = std::async(std::launch::async, [&] { return shared->renew(kOld, slow_exchange); });
  std::this_thread::sleep_for(100ms);
  // The page (reloaded meanwhile, holding the pair it read at start-up) refreshes too.
  auto page = std::async(std::launch::async, [&] { return shared->refresh_for(kOld, slow_exchange); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page.wait_for(0ms), std::future_status::timeout) << "the page waits for the worker's exchange";
  release.set_value();
  auto w = worker.get();
  auto p = page.get();
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(w->session, kNew);
  EXPECT_EQ(*p, kNew);
  EXPECT_EQ(sent, std::vector<std::string>{"refresh-1"});

  // Later, the page asks again with the spent pair (it missed the announcement): the
  // newest pair, no request.
  auto again = shared->refresh_for(kOld, [&](const SessionData& from) -> Result<SessionData> {
    sent.push_back(from.refresh_token);
    return fail(kSessionExpiredText);
  });
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, kNew);
  EXPECT_EQ(sent, std::vector<std::string>{"refresh-1"});

  // The page's own refresh of the newest pair is made, stored and held.
  auto own = shared->refresh_for(kNew, [&](const SessionData& from) -> Result<SessionData> {
    sent.push_back(from.refresh_token);
    return kPage;
  });
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, kPage);
  EXPECT_EQ(shared->get(), kPage);
  EXPECT_EQ(file.stored, kPage);
  EXPECT_EQ(sent, (std::vector<std::string>{"refresh-1", "refresh-2"}));

  // Signed out and stored nothing: a spent token has nothing newer to answer.
  shared->clear();
  file.stored.reset();
  auto gone = shared->refresh_for(kOld, [&](const SessionData&) -> Result<SessionData> { return kNew; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kSessionExpiredText);
}
