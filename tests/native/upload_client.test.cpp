/*
 * Runs the upload pipeline's HTTP calls against a scripted server and checks both what was sent
 * and what the caller gets back. Each test scripts the replies first, makes the calls, then reads
 * the recorded requests. The pipeline, a shared session and a fake app are built together, because
 * a token refresh after a 401 has to reach all three: the pipeline's own tokens, the shared pair
 * and an event. The helpers for error texts, time headers and status phrases are also called
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fake_app.h"
#include "scoped_env.h"
#include "upload/pipeline.h"
#include "upload_test_server.h"

using namespace korvelle::upload;
using korvelle::testing::ScopedEnv;
using korvelle::testing::FakeApp;
using korvelle::testing::Reply;
using korvelle::testing::ScriptedServer;
using nlohmann::json;

namespace {

// The recording id is part of the path, so tests that script this address must call finalize with
// "rec-1".
const std::string kFinalize = "/api/desktop/recordings/rec-1/finalize";
const std::string kRefresh = "/api/desktop/auth/refresh";

// The times span 09:05 to 09:10, which agrees with the 300 seconds. The shift id stays unset, so a
// request built from this job sends it as null until a test fills it in.
UploadJob sample_job() {
  UploadJob job;
  job.id = "job-1";
  job.label = "2025-03-04 · 09:05–09:10 · 300s";
  job.mime_type = "video/mp4";
  job.file_size_bytes = 1000;
  job.duration_seconds = 300;
  job.started_at = "2025-03-04T09:05:00";
  job.ended_at = "2025-03-04T09:10:00";
  return job;
}

// The pipeline is declared last because its initializer uses the server's address, the app and the
// shared session, and members are built in declaration order. It is also destroyed first, while
// the server still exists.
struct Client {
  ScriptedServer server;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<ApiSession> shared = std::make_shared<ApiSession>();
  Pipeline pipeline;

  // The pipeline starts from the shared session's pair, as every caller does.
  explicit Client(const std::string& base_suffix = "")
      : pipeline(*Pipeline::create({server.base() + base_suffix, "old-access", "old-refresh"}, app, shared)) {
    // The shared session is empty until here. Afterwards it and the pipeline both hold the old
    // pair, so a test can see whether a refresh changed both or neither.
    shared->set(pipeline.session());
  }
};

}  // namespace

TEST(UploadClient, BaseAddressLosesTrailingSlashes) {
  // Left as they are, these slashes would join the path's own and give "///api/desktop/...". The
  // recorded request line must have a single one.
  Client c("//");
  c.server.script("POST", kFinalize, {Reply{200, "{}"}});
  ASSERT_TRUE(c.pipeline.finalize("rec-1", "drive-1", 10, 5));
  EXPECT_EQ(c.server.request_lines(), std::vector<std::string>{"POST " + kFinalize});
}

TEST(UploadClient, UnauthorizedCallRefreshesOnceAndResends) {
  struct Case {
    std::string name;
    std::string refresh_body;
    std::string refresh_after;  // the refresh token the pipeline holds afterwards
  };
  const std::vector<Case> cases = {
      {"both tokens", R"({"accessToken":"new-access","refreshToken":"new-refresh"})", "new-refresh"},
      {"access token only", R"({"accessToken":"new-access"})", "old-refresh"},
  };
  for (const auto& tc : cases) {
    Client c;
    // Replies are handed out in order: the first finalize gets the 401, the resend after the
    // refresh gets the 200. With the refresh in between, that makes three requests.
    c.server.script("POST", kFinalize, {Reply{401, R"({"error":"expired"})"}, Reply{200, "{}"}});
    c.server.script("POST", kRefresh, {Reply{200, tc.refresh_body}});
    ASSERT_TRUE(c.pipeline.finalize("rec-1", "drive-1", 10, 5)) << tc.name;

    auto sent = c.server.requests();
    ASSERT_EQ(sent.size(), 3u) << tc.name;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
    EXPECT_EQ(sent[1].path, kRefresh);
    EXPECT_EQ(sent[1].body, R"({"refreshToken":"old-refresh"})");
    // The refresh identifies itself by the refresh token in its body alone, so it carries neither
    // the expired access token nor the local time headers of the other calls.
    EXPECT_FALSE(sent[1].has_header("Authorization")) << tc.name;
    EXPECT_FALSE(sent[1].has_header("X-Client-Local-Date")) << tc.name;
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer new-access") << tc.name;
    EXPECT_EQ(sent[2].body, sent[0].body);

    // A refresh answer without a refresh token keeps the one already held: the second case ends
    // with new-access and old-refresh. The event carries the full pair in that case too.
    const SessionData expected{c.server.base(), "new-access", tc.refresh_after};
    EXPECT_EQ(c.pipeline.session(), expected) << tc.name;
    EXPECT_EQ(c.shared->get(), expected) << tc.name;
    auto events = c.app->events_named("session://tokens-refreshed");
    ASSERT_EQ(events.size(), 1u) << tc.name;
    EXPECT_EQ(events[0].payload, (json{{"accessToken", "new-access"}, {"refreshToken", tc.refresh_after}}));
  }
}

TEST(UploadClient, FailedRefreshLeavesTheTokens) {
  struct Case {
    Reply refresh;
    std::string error;
  };
  // An error status gives the sign-in message whatever its body says. A 200 without a text
  // accessToken is an invalid answer, and the number 5 does not count as text. The refresh token
  // "r" in the third case must not be stored, since nothing is taken from an answer that fails.
  const std::vector<Case> cases = {
      {{500, R"({"error":"down"})"}, "Session expired. Sign in again."},
      {{401, ""}, "Session expired. Sign in again."},
      {{200, R"({"refreshToken":"r"})"}, "Invalid refresh response"},
      {{200, R"({"accessToken":5})"}, "Invalid refresh response"},
  };
  for (const auto& tc : cases) {
    Client c;
    const auto before = c.shared->get();
    c.server.script("POST", kFinalize, {Reply{401, ""}});
    c.server.script("POST", kRefresh, {tc.refresh});
    auto r = c.pipeline.finalize("rec-1", "drive-1", 10, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.error);
    EXPECT_EQ(c.pipeline.session().access_token, "old-access");
    EXPECT_EQ(c.pipeline.session().refresh_token, "old-refresh");
    EXPECT_EQ(c.shared->get(), before);
    EXPECT_TRUE(c.app->events_named("session://tokens-refreshed").empty());
  }
}

TEST(UploadClient, RepeatedUnauthorizedStopsAfterTheRefreshBound) {
  Client c;
  // These handlers answer every request alike, so the server itself never ends the exchange; only
  // the pipeline's own bound does.
  c.server.on("POST", kFinalize, [](const httplib::Request&) { return Reply{401, R"({"error":"Token rejected"})"}; });
  c.server.on("POST", kRefresh, [](const httplib::Request&) { return Reply{200, R"({"accessToken":"again"})"}; });
  auto r = c.pipeline.finalize("rec-1", "drive-1", 10, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Token rejected");
  // With a bound of N there are N refreshes and N + 1 finalize calls: the first send and one
  // resend after each refresh. The last 401 is not refreshed again, and its body supplies the
  // error.
  EXPECT_EQ(c.server.requests_to("POST", kRefresh).size(), static_cast<std::size_t>(kMaxRefreshCycles));
  EXPECT_EQ(c.server.requests_to("POST", kFinalize).size(), static_cast<std::size_t>(kMaxRefreshCycles + 1));
}

TEST(UploadClient, ErrorBodiesBecomeMessages) {
  // 6 + 994 makes 1000 characters, well over the 300 that a message keeps of a body that is not
  // JSON.
  const std::string html = "<html>" + std::string(994, 'x');
  std::string e_acute;
  // Each of the 400 characters takes two bytes in UTF-8, 800 in all. A limit counted in bytes
  // would stop after 150 characters, so this case tells the two apart.
  for (int i = 0; i < 400; ++i) e_acute += "\u00e9";
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"error":"Shift is closed"})", "Shift is closed"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {html, html.substr(0, 300)},
      {e_acute, e_acute.substr(0, 600)},  // 300 characters, 600 bytes
      {"", "Request failed"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parse_api_error(tc.body), tc.message);
    Client c;
    // A 422 does not start a refresh, so the parsed message must come out of the call exactly as
    // parse_api_error gives it.
    c.server.script("POST", "/api/desktop/recordings/rec-1/stage", {Reply{422, tc.body}});
    auto r = c.pipeline.stage_recording("rec-1", sample_job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.message);
  }
}

TEST(UploadClient, VerifyAnswers) {
  const std::string path = "/api/desktop/recordings/rec-1/verify-upload";
  struct Case {
    Reply reply;
    std::optional<VerifyResult> result;
    std::string error;
  };
  // Both needs default to true when a field is missing or is not a boolean, so an unclear answer
  // leads to more work, not to a skipped upload. A driveFileId that is not text, such as 7, is
  // dropped. For failures the result is empty and the error text is compared.
  const std::vector<Case> cases = {
      {{200, "{}"}, VerifyResult{true, true, std::nullopt}, ""},
      {{200, R"({"needsUpload":false,"needsFinalize":false})"}, VerifyResult{false, false, std::nullopt}, ""},
      {{200, R"({"needsUpload":"no","needsFinalize":null,"driveFileId":7})"}, VerifyResult{true, true, std::nullopt}, ""},
      {{200, R"({"needsUpload":false,"needsFinalize":true,"driveFileId":"d-9"})"}, VerifyResult{false, true, "d-9"}, ""},
      {{404, "{}"}, std::nullopt, "Verify failed (404 Not Found)"},
      {{503, "{}"}, std::nullopt, "Verify failed (503 Service Unavailable)"},
      {{401, "{}"}, std::nullopt, "401 unauthorized"},
  };
  for (const auto& tc : cases) {
    Client c;
    c.server.script("GET", path, {tc.reply});
    auto r = c.pipeline.get_verify("rec-1");
    if (tc.result) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->needs_upload, tc.result->needs_upload);
      EXPECT_EQ(r->needs_finalize, tc.result->needs_finalize);
      EXPECT_EQ(r->drive_file_id, tc.result->drive_file_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), tc.error);
    }
    // A 401 on verify is left to the caller: no refresh here.
    EXPECT_TRUE(c.server.requests_to("POST", kRefresh).empty());
    EXPECT_EQ(c.server.requests().at(0).header("Authorization"), "Bearer old-access");
  }
  // A 200 that is not JSON is an error, unlike "{}", which gives the defaults. Only the start of
  // the text is checked, because the parser's own words follow.
  Client c;
  c.server.script("GET", path, {Reply{200, "<html>"}});
  auto r = c.pipeline.get_verify("rec-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error decoding response body: ")) << r.error();
}

TEST(UploadClient, RequestBodiesAndAnswers) {
  const std::string register_path = "/api/desktop/recordings/register-segment";
  Client c;
  auto job = sample_job();
  // The four replies answer the four calls below in order: an id, another id, an object without an
  // id, and a body that is not JSON. Moving a call changes which reply it meets.
  c.server.script("POST", register_path,
                  {Reply{200, R"({"recording":{"id":"rec-7"}})"}, Reply{200, R"({"recording":{"id":"rec-8"}})"},
                   Reply{200, R"({"recording":{}})"}, Reply{200, "nope"}});
  EXPECT_EQ(c.pipeline.register_segment(job, 3, std::nullopt).value_or("?"), "rec-7");
  job.shift_id = "shift-1";
  EXPECT_EQ(c.pipeline.register_segment(job, 0, "rec-0").value_or("?"), "rec-8");
  EXPECT_EQ(c.pipeline.register_segment(job, 0, std::nullopt).error(), "Register segment returned no id");
  EXPECT_TRUE(c.pipeline.register_segment(job, 0, std::nullopt).error().starts_with("error decoding response body"));
  auto sent = c.server.requests_to("POST", register_path);
  ASSERT_GE(sent.size(), 2u);
  // Bodies are compared as whole strings, which works because nlohmann::json writes object keys in
  // alphabetical order. An unset shift is sent as null, whereas an unset session recording id is
  // left out altogether.
  EXPECT_EQ(sent[0].body,
            R"({"desktopJobId":"job-1","durationSeconds":300,"endedAt":"2025-03-04T09:10:00","fileSizeBytes":1000,)"
            R"("segmentIndex":3,"shiftId":null,"startedAt":"2025-03-04T09:05:00"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body,
            R"({"desktopJobId":"job-1","durationSeconds":300,"endedAt":"2025-03-04T09:10:00","fileSizeBytes":1000,)"
            R"("segmentIndex":0,"sessionRecordingId":"rec-0","shiftId":"shift-1","startedAt":"2025-03-04T09:05:00"})");

  // A 201 is as good as a 200 here; what decides is whether the body holds an id.
  c.server.script("POST", "/api/desktop/recordings", {Reply{201, R"({"recording":{"id":"rec-9"}})"}, Reply{200, "{}"}});
  EXPECT_EQ(c.pipeline.create_recording(job).value_or("?"), "rec-9");
  EXPECT_EQ(c.pipeline.create_recording(job).error(), "Create recording returned no id");
  EXPECT_EQ(c.server.requests_to("POST", "/api/desktop/recordings").at(0).body,
            R"({"desktopJobId":"job-1","durationSeconds":300,"endedAt":"2025-03-04T09:10:00","fileSizeBytes":1000,)"
            R"("shiftId":"shift-1","startedAt":"2025-03-04T09:05:00","title":"2025-03-04 · 09:05–09:10 · 300s"})");

  const std::string session_path = "/api/desktop/recordings/rec-9/upload-session";
  // The address has to be text, so the number 1 in the second reply counts as no address at all.
  c.server.script("POST", session_path, {Reply{200, R"({"uploadUrl":"https://drive/x"})"}, Reply{200, R"({"uploadUrl":1})"}});
  EXPECT_EQ(c.pipeline.start_upload_session("rec-9", job).value_or("?"), "https://drive/x");
  EXPECT_EQ(c.pipeline.start_upload_session("rec-9", job).error(), "No upload URL returned");
  EXPECT_EQ(c.server.requests_to("POST", session_path).at(0).body,
            R"({"fileName":"korvelle-rec-9.mp4","fileSize":1000,"mimeType":"video/mp4"})");

  // Stage and finalize go by the status alone: an empty 204 and a 200 whose body is not JSON both
  // succeed.
  c.server.script("POST", "/api/desktop/recordings/rec-9/stage", {Reply{204, ""}});
  c.server.script("POST", "/api/desktop/recordings/rec-9/finalize", {Reply{200, "not json is fine"}});
  EXPECT_TRUE(c.pipeline.stage_recording("rec-9", job));
  EXPECT_TRUE(c.pipeline.finalize("rec-9", "d-1", 1000, 300));
  EXPECT_EQ(c.server.requests_to("POST", "/api/desktop/recordings/rec-9/stage").at(0).body,
            R"({"durationSeconds":300,"endedAt":"2025-03-04T09:10:00","fileSizeBytes":1000})");
  EXPECT_EQ(c.server.requests_to("POST", "/api/desktop/recordings/rec-9/finalize").at(0).body,
            R"({"driveFileId":"d-1","durationSeconds":300,"fileSizeBytes":1000})");
}

TEST(UploadClient, TransportFailureGivesTheLibraryText) {
  std::string base;
  {
    // Started only to obtain an address that was in use; the server is gone at the end of this
    // block, so the call below finds nothing answering there.
    ScriptedServer gone;
    base = gone.base();
  }
  auto p = Pipeline::create({base, "a", "r"});
  ASSERT_TRUE(p);
  auto r = p->finalize("rec-1", "d", 1, 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // "Request failed" is the text for an empty HTTP error body. No answer came at all here, so the
  // error must be the transport's own.
  EXPECT_EQ(r.error().find("Request failed"), std::string::npos);
}

TEST(UploadClient, DesktopHeadersAtFixedOffsets) {
  // 2025-03-03T18:45:00Z.
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 are March 2025. timegm reads the
  // fields as UTC whatever TZ says.
  utc.tm_year = 125;
  utc.tm_mon = 2;
  utc.tm_mday = 3;
  utc.tm_hour = 18;
  utc.tm_min = 45;
  const auto instant = std::chrono::system_clock::from_time_t(timegm(&utc));
  struct Case {
    const char* tz;
    std::string date, minutes, offset;
  };
  // POSIX zone strings count hours west of UTC as positive, and the offset header uses the same
  // sign. For "<+0545>-5:45", 18:45 becomes 00:30 on the next day: the date moves to 2025-03-04,
  // the minutes since midnight are 30 and the offset is -345. In UTC the minutes are 18 * 60 + 45
  // = 1125.
  const std::vector<Case> cases = {
      {"UTC0", "2025-03-03", "1125", "0"},
      {"<+0545>-5:45", "2025-03-04", "30", "-345"},
      {"<+02>-2", "2025-03-03", "1245", "-120"},
      {"<-05>5", "2025-03-03", "825", "300"},
  };
  for (const auto& tc : cases) {
    ScopedEnv tz("TZ", tc.tz);
    ::tzset();
    EXPECT_EQ(desktop_headers("tok", instant),
              (std::vector<std::string>{"Authorization: Bearer tok", "X-Client-Local-Date: " + tc.date,
                                        "X-Client-Local-Minutes: " + tc.minutes,
                                        "X-Client-Timezone-Offset: " + tc.offset}))
        << tc.tz;
  }
  ::tzset();  // back to the zone the test started with

  Client c;
  c.server.script("POST", kFinalize, {Reply{200, "{}"}});
  ASSERT_TRUE(c.pipeline.finalize("rec-1", "d", 1, 1));
  auto sent = c.server.requests().at(0);
  // Only the presence of the headers is checked, since a real call takes its values from the
  // current clock and zone.
  for (const char* h : {"X-Client-Local-Date", "X-Client-Local-Minutes", "X-Client-Timezone-Offset"})
    EXPECT_TRUE(sent.has_header(h)) << h;
}

// A code without a known phrase gives the bare number, with no trailing space.
TEST(UploadClient, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(599), "599");
}
