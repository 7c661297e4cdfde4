// The chaos knob: random 5xx answers, cut bodies and periodic expiry of every upload
// address and access token, for soak runs.

#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace devservice::testing {
namespace {

TEST(Chaos, RefusesRatesOutsideTheirRange) {
  DevService svc;
  // The knobs are a rate above 1, a rate below 0, a rate given as text, two rates that add up to
  // 1.2, and a period of 5 ms, which is too short to be accepted.
  for (const json& knob : {json{{"failRate", 1.5}}, json{{"cutRate", -0.1}}, json{{"failRate", "0.1"}},
                           json{{"failRate", 0.6}, {"cutRate", 0.6}}, json{{"expireEveryMs", 5}}}) {
    SCOPED_TRACE(knob.dump());
    EXPECT_EQ(svc.post("/__control/chaos", knob).status, 400);
  }
  // A refused knob must leave the settings as they were, so the rate still has its starting value.
  EXPECT_EQ(svc.get("/__control/chaos").json()["failRate"], 0);
}

TEST(Chaos, FailsAndCutsAboutTheGivenShares) {
  DevService svc;
  auto t = svc.login();
  ASSERT_EQ(svc.post("/__control/chaos", {{"failRate", 0.3}, {"seed", 3}}).status, 200);
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    const int status = svc.get("/api/desktop/me", desktop(t.access)).status;
    if (status != 200) {
      EXPECT_TRUE(status == 500 || status == 502 || status == 503) << status;
      ++failed;
    }
  }
  // With 200 calls at 0.3 about 60 should fail, with a standard deviation of about 6.5. The bounds
  // lie more than four deviations away on either side.
  EXPECT_GT(failed, 30);
  EXPECT_LT(failed, 90);
  EXPECT_EQ(svc.get("/__control/chaos").json()["failed"], failed);

  // Every request with a body is cut part-way; one without a body is not.
  const std::string data = pattern_bytes(1000000);
  // This knob does not name failRate, and the 200 expected next depends on the earlier 0.3 no
  // longer applying: a new knob replaces the old one.
  ASSERT_EQ(svc.post("/__control/chaos", {{"cutRate", 1.0}}).status, 200);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
  // The id names no session, which would normally give a 404. The cut comes first, and the log
  // still records the id taken from the address.
  auto up = svc.put("/upload/drive/v3/files?uploadType=resumable&upload_id=none", data,
                    {{"Content-Range", "bytes 0-999999/1000000"}});
  // Status 0 stands for no HTTP answer at all.
  EXPECT_EQ(up.status, 0);
  const auto last = svc.requests().back();
  EXPECT_EQ(last["outcome"], "cut");
  EXPECT_LT(last["bodyBytes"].get<std::uint64_t>(), data.size());
  EXPECT_EQ(last["uploadSessionId"], "none");

  ASSERT_EQ(svc.post("/__control/chaos", json::object()).status, 200);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
}

TEST(Chaos, ExpiresAddressesAndTokensEveryPeriod) {
  DevService svc;
  auto t = svc.login();
  auto up = new_upload(svc, t, 1000);
  ASSERT_EQ(svc.post("/__control/chaos", {{"expireEveryMs", 3000}}).status, 200);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
  // Waits 200 ms past the end of the first period. The fresh sign-in and the checks after it then
  // have about 2.8 seconds before the second period ends, which would expire the new token and
  // raise the count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 401);
  EXPECT_EQ(svc.put(up.path, pattern_bytes(1000), {{"Content-Range", "bytes 0-999/1000"}}).status, 410);
  // A fresh sign-in works until the next period ends.
  auto fresh = svc.login();
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(fresh.access)).status, 200);
  EXPECT_EQ(svc.get("/__control/chaos").json()["expiries"], 1);
}

}  // namespace
}  // namespace devservice::testing
