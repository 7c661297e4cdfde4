// The fault knobs of /__control: injected failures, cut connections,
// expired upload sessions and access tokens, delayed answers.

#include "support.h"

#include "crypto.h"

#include <gtest/gtest.h>

namespace devservice::testing {
namespace {

// Finds the session by the id at the very end of the path, so upload_id has to be the last query
// parameter. If none matches the result is a null JSON value; looking up "received" in that gives
// null again, which fails a comparison with a number.
json session_of(const DevService& svc, const std::string& path) {
  // Held in a local variable because the loop runs over a reference into it, and a temporary could
  // be gone before the loop starts.
  json drive = svc.drive();
  for (const auto& s : drive["uploadSessions"]) {
    if (path.ends_with("upload_id=" + s["id"].get<std::string>())) return s;
  }
  return nullptr;
}

TEST(Faults, FailTheNextRequestsWithAGivenAnswer) {
  struct Case {
    const char* name;
    json knob;
    int status;
    std::string body;
  };
  // An object as body is sent as JSON and a string is sent as it is. Leaving out status and body
  // gives a 500 with the default error. The path is a regular expression that may match anywhere
  // in the request's path, so "/me" needs no anchors.
  const Case cases[] = {
      {"JSON error body",
       {{"kind", "fail"}, {"path", "^/api/desktop/me$"}, {"count", 2}, {"status", 503}, {"body", {{"error", "Down for a moment"}}}},
       503,
       R"({"error":"Down for a moment"})"},
      {"HTML page",
       {{"kind", "fail"}, {"path", "/me"}, {"count", 2}, {"status", 502}, {"body", "<html>Bad gateway</html>"}},
       502,
       "<html>Bad gateway</html>"},
      {"default body",
       {{"kind", "fail"}, {"path", "/api/desktop/me"}, {"method", "GET"}, {"count", 2}},
       500,
       R"({"error":"Injected failure"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevService svc;
    auto t = svc.login();
    svc.fault(c.knob);
    // Only matching requests are counted.
    EXPECT_EQ(svc.get("/api/desktop/recording-preset", desktop(t.access)).status, 200);
    // The count of 2 is used up by these two calls, although another endpoint was called in
    // between. The call after them must be answered normally.
    for (int i = 0; i < 2; ++i) {
      auto a = svc.get("/api/desktop/me", desktop(t.access));
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
    auto log = svc.requests();
    // The last entry is the normal call and the one before it is the second injected failure. This
    // holds only while no other logged request comes between those calls and the reading of the
    // log.
    EXPECT_EQ(log[log.size() - 2]["outcome"], "injected");
    EXPECT_EQ(log[log.size() - 2]["status"], c.status);
    EXPECT_EQ(log.back()["outcome"], "answered");
  }
}

TEST(Faults, InjectedFailureReachesDriveChunksAfterReadingThem) {
  DevService svc;
  auto t = svc.login();
  const std::string data = pattern_bytes(6000000);
  auto up = new_upload(svc, t, data.size());
  // Without a count the fault serves one request, which is why the same chunk goes through the
  // second time. A 410 is also what an expired session answers, so the status alone would not show
  // that the session was left untouched.
  svc.fault({{"kind", "fail"}, {"path", "^/upload/drive/"}, {"status", 410}});
  // 5242880 bytes are exactly twenty units of 256 KiB, so the later accepted chunk has no part to
  // drop.
  auto a = svc.put(up.path, data.substr(0, 5242880), {{"Content-Range", "bytes 0-5242879/6000000"}});
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(session_of(svc, up.path)["received"], 0);
  // The connection stays usable and the session untouched.
  auto b = svc.put(up.path, data.substr(0, 5242880), {{"Content-Range", "bytes 0-5242879/6000000"}});
  EXPECT_EQ(b.status, 308);
}

TEST(Faults, CutConnectionPartWayThroughAChunkKeepsNothingOfIt) {
  DevService svc;
  auto t = svc.login();
  const std::string data = pattern_bytes(6000000, 11);
  auto up = new_upload(svc, t, data.size());
  // Twelve 256 KiB units.
  ASSERT_EQ(svc.put(up.path, data.substr(0, 3145728), {{"Content-Range", "bytes 0-3145727/6000000"}}).status, 308);

  // The pattern ends in "files$" although the upload address has a query after it, so the match is
  // made on the path alone. The chunk holds 2854272 bytes and the connection goes after 100000 of
  // them.
  svc.fault({{"kind", "cut"}, {"path", "^/upload/drive/v3/files$"}, {"afterBytes", 100000}});
  auto cut = svc.put(up.path, data.substr(3145728), {{"Content-Range", "bytes 3145728-5999999/6000000"}});
  EXPECT_EQ(cut.status, 0) << "no answer arrives on a cut connection";
  EXPECT_EQ(session_of(svc, up.path)["received"], 3145728);
  EXPECT_EQ(svc.requests().back()["outcome"], "cut");

  // The same range is accepted again because the session still stands at 3145728; had part of the
  // cut chunk been kept, this offset would no longer fit.
  auto again = svc.put(up.path, data.substr(3145728), {{"Content-Range", "bytes 3145728-5999999/6000000"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(svc.drive()["files"][0]["sha256"], crypto::sha256_hex(data));
}

TEST(Faults, CutConnectionBeforeAServiceCallTakesEffect) {
  DevService svc;
  auto t = svc.login();
  // Cut once the whole body has arrived: the request was sent, no answer
  // comes back, and nothing was registered.
  svc.fault({{"kind", "cut"}, {"path", "register-segment"}, {"afterBytes", 1 << 20}});
  json body = {{"desktopJobId", "job-cut"}, {"durationSeconds", 5}, {"endedAt", "2025-06-02T10:00:05"},
               {"fileSizeBytes", 10}, {"segmentIndex", 2}, {"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"}};
  EXPECT_EQ(svc.post("/api/desktop/recordings/register-segment", body, desktop(t.access)).status, 0);
  EXPECT_TRUE(svc.recordings().empty());
  // The fault is used up, and the unchanged request now succeeds, as a client's retry would.
  EXPECT_EQ(svc.post("/api/desktop/recordings/register-segment", body, desktop(t.access)).status, 200);

  // A GET is cut before its answer.
  svc.fault({{"kind", "cut"}, {"path", "/me$"}});
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 0);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
}

TEST(Faults, ExpiredUploadSessionsAnswer410) {
  DevService svc;
  auto t = svc.login();
  const std::string data = pattern_bytes(2000, 4);
  auto up = new_upload(svc, t, data.size());
  // 1000 bytes are less than one unit, so this 308 keeps none of them.
  ASSERT_EQ(svc.put(up.path, data.substr(0, 1000), {{"Content-Range", "bytes 0-999/2000"}}).status, 308);
  auto expired = svc.post("/__control/expire-upload-sessions", json::object());
  EXPECT_EQ(expired.json()["expired"], 1);

  auto a = svc.put(up.path, data.substr(1000), {{"Content-Range", "bytes 1000-1999/2000"}});
  // Byte 1000 would not follow the kept bytes either, and a live session answers that with a 400.
  // The 410 shows that expiry is checked before the range.
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.json()["error"], "Upload session expired");
  EXPECT_TRUE(session_of(svc, up.path)["expired"].get<bool>());

  // A new session for the same recording takes the whole file.
  auto u = svc.post("/api/desktop/recordings/" + up.recording + "/upload-session",
                    {{"fileName", "f.mp4"}, {"fileSize", data.size()}, {"mimeType", "video/mp4"}}, desktop(t.access));
  // Without a Content-Range the body is taken as the complete file.
  EXPECT_EQ(svc.put(path_of(u.json()["uploadUrl"]), data).status, 200);
}

TEST(Faults, ExpiredAccessTokensNeedARefresh) {
  DevService svc;
  auto t = svc.login();
  ASSERT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
  // One sign-in was made, so exactly one token is expired.
  EXPECT_EQ(svc.post("/__control/expire-access-tokens", json::object()).json()["expired"], 1);
  auto a = svc.get("/api/desktop/me", desktop(t.access));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.json()["error"], "Access token expired.");
  // The refresh token outlives the expiry of the access token, so the client gets a new one
  // without signing in again.
  auto r = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(r.json()["accessToken"])).status, 200);
}

TEST(Faults, DelayedAnswerOutlastsAShortClientTimeout) {
  DevService svc;
  auto t = svc.login();
  svc.fault({{"kind", "delay"}, {"path", "/me$"}, {"delayMs", 1500}});
  auto cli = svc.client();
  // Zero seconds and 200000 microseconds, so the client gives up after 200 ms while the answer is
  // held back for 1500 ms. The limit is set on a separate client to leave the other calls of the
  // test alone.
  cli.set_read_timeout(0, 200000);
  auto res = cli.Get("/api/desktop/me", desktop(t.access));
  EXPECT_FALSE(res);
  // Read means that the connection was made and the wait for the answer ran out; a failure to
  // connect would give another error.
  EXPECT_EQ(res.error(), httplib::Error::Read);
  // The fault was used up; the next call is answered at once.
  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200);
}

TEST(Faults, ListedUntilUsedOrCleared) {
  DevService svc;
  svc.fault({{"kind", "fail"}, {"path", "/a"}, {"count", 3}});
  svc.fault({{"kind", "delay"}, {"path", "/b"}, {"delayMs", 1}, {"count", 0}});
  auto listed = svc.get("/__control/faults").json()["faults"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["remaining"], 3);
  EXPECT_EQ(listed[1]["remaining"], 0) << "0: until cleared";
  // The status does not matter here, only that the request matches and takes the count from 3 to
  // 2.
  svc.get("/a");
  EXPECT_EQ(svc.get("/__control/faults").json()["faults"][0]["remaining"], 2);
  // A count of 0 means no limit, so the delay is still listed after three matching requests.
  for (int i = 0; i < 3; ++i) svc.get("/b");
  EXPECT_EQ(svc.get("/__control/faults").json()["faults"].size(), 2u);
  EXPECT_EQ(svc.del("/__control/faults").json()["cleared"], 2);
  EXPECT_TRUE(svc.get("/__control/faults").json()["faults"].empty());

  // The refused knobs have an unknown kind, no path, a pattern that is not a valid regular
  // expression, a delay without its length, and a status outside the HTTP range.
  for (const json& knob : {json{{"kind", "explode"}, {"path", "/a"}}, json{{"kind", "fail"}},
                           json{{"kind", "fail"}, {"path", "(("}}, json{{"kind", "delay"}, {"path", "/a"}},
                           json{{"kind", "fail"}, {"path", "/a"}, {"status", 42}}}) {
    auto a = svc.post("/__control/faults", knob);
    EXPECT_EQ(a.status, 400) << knob.dump();
    EXPECT_TRUE(a.json()["error"].is_string());
  }
}

TEST(Control, ShutdownEndsTheProgramCleanly) {
  DevService svc;
  auto cli = svc.client();
  // Control calls are JSON posts; a bare post (what any web page may send) is refused.
  EXPECT_EQ(cli.Post("/__control/shutdown")->status, 415);
  auto res = cli.Post("/__control/shutdown", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The call is answered before the program ends, and the exit code of 0 tells an orderly end from
  // a crash.
  EXPECT_EQ(svc.wait_exit(), 0);
}

}  // namespace
}  // namespace devservice::testing
