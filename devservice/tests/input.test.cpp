// Bad input gets a 4xx with {"error": ...}, and the stand-in keeps serving.

#include "support.h"

#include <gtest/gtest.h>

namespace devservice::testing {
namespace {

TEST(Input, MalformedRequestsGetClearErrors) {
  DevService svc;
  auto t = svc.login();
  // A real recording, so that cases about a bad mode or a bad size get past the lookup and fail
  // for the reason they name.
  std::string rec = svc.post("/api/desktop/recordings/session-start",
                             {{"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"}}, desktop(t.access))
                        .json()["recording"]["id"];
  const auto auth = desktop(t.access);
  // The fields shared by several cases, without braces and without segmentIndex, so that each case
  // can add the part it tests. The create case adds nothing and is therefore missing its title.
  const std::string segment =
      R"("desktopJobId":"j","durationSeconds":1,"endedAt":"e","fileSizeBytes":1,"shiftId":null,"startedAt":"s")";

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    // Only the beginning is compared, which lets the service add details after it.
    std::string error;  // expected start of the error text
  };
  // Each case has one thing wrong and is otherwise acceptable up to that point; those behind the
  // sign-in carry a valid token, or a 401 would hide the error meant. The oversized password is 2
  // << 20, that is 2097152 characters. 2025-02-30 has the right form but is no real day, and
  // minute 1440 is the first past the day, which ends at 24 * 60 - 1 = 1439.
  const std::vector<Case> cases = {
      {"truncated JSON", "POST", "/api/desktop/auth/login", R"({"email":"a","password":)", {}, 400, "Malformed JSON"},
      {"empty body", "POST", "/api/desktop/auth/login", "", {}, 400, "Request body must be a JSON object"},
      {"array body", "POST", "/api/desktop/auth/login", "[1,2]", {}, 400, "Request body must be a JSON object"},
      {"missing password", "POST", "/api/desktop/auth/login", R"({"email":"a@b"})", {}, 400, "Missing field `password`"},
      {"email not a string", "POST", "/api/desktop/auth/login", R"({"email":5,"password":"x"})", {}, 400,
       "Field `email` must be a string"},
      {"refresh without token", "POST", "/api/desktop/auth/refresh", "{}", {}, 400, "Missing field `refreshToken`"},
      {"oversized body", "POST", "/api/desktop/auth/login",
       R"({"email":"a","password":")" + std::string(2 << 20, 'x') + R"("})", {}, 413, "Request body is larger"},
      {"session start without startedAt", "POST", "/api/desktop/recordings/session-start", R"({"shiftId":null})", auth,
       400, "Missing field `startedAt`"},
      {"shift id a number", "POST", "/api/desktop/recordings/session-start", R"({"shiftId":7,"startedAt":"s"})", auth, 400,
       "Field `shiftId` must be a string or null"},
      {"unknown shift", "POST", "/api/desktop/recordings/session-start", R"({"shiftId":"shift_x","startedAt":"s"})", auth,
       400, "Unknown shift `shift_x`"},
      {"session end with a bad mode", "POST", "/api/desktop/recordings/session-end",
       R"({"recordingId":")" + rec + R"(","mode":"stop"})", auth, 400, "Field `mode` must be"},
      {"session end of an unknown recording", "POST", "/api/desktop/recordings/session-end",
       R"({"recordingId":"rec_nope","mode":"cancel"})", auth, 404, "Unknown recording `rec_nope`"},
      {"negative duration", "POST", "/api/desktop/recordings/register-segment",
       R"({"desktopJobId":"j","durationSeconds":-1,"endedAt":"e","fileSizeBytes":1,"segmentIndex":0,"shiftId":null,"startedAt":"s"})",
       auth, 400, "Field `durationSeconds` must be a non-negative integer"},
      {"segment index as text", "POST", "/api/desktop/recordings/register-segment", "{" + segment + R"(,"segmentIndex":"0"})",
       auth, 400, "Field `segmentIndex` must be a non-negative integer"},
      {"fractional size", "POST", "/api/desktop/recordings/register-segment",
       R"({"desktopJobId":"j","durationSeconds":1,"endedAt":"e","fileSizeBytes":1.5,"segmentIndex":0,"shiftId":null,"startedAt":"s"})",
       auth, 400, "Field `fileSizeBytes` must be a non-negative integer"},
      {"unknown session recording", "POST", "/api/desktop/recordings/register-segment",
       "{" + segment + R"(,"segmentIndex":0,"sessionRecordingId":"rec_nope"})", auth, 404, "Unknown recording `rec_nope`"},
      {"create without title", "POST", "/api/desktop/recordings", "{" + segment + "}", auth, 400, "Missing field `title`"},
      {"stage of an unknown recording", "POST", "/api/desktop/recordings/rec_nope/stage",
       R"({"durationSeconds":1,"endedAt":"e","fileSizeBytes":1})", auth, 404, "Unknown recording"},
      {"verify of an unknown recording", "GET", "/api/desktop/recordings/rec_nope/verify-upload", "", auth, 404,
       "Unknown recording"},
      {"upload session size as text", "POST", "/api/desktop/recordings/" + rec + "/upload-session",
       R"({"fileName":"f.mp4","fileSize":"12","mimeType":"video/mp4"})", auth, 400,
       "Field `fileSize` must be a non-negative integer"},
      {"finalize without Drive file", "POST", "/api/desktop/recordings/" + rec + "/finalize",
       R"({"durationSeconds":1,"fileSizeBytes":1})", auth, 400, "Missing field `driveFileId`"},
      {"bad local date", "GET", "/api/desktop/me", "", desktop(t.access, "2025-02-30", 10), 400,
       "Header X-Client-Local-Date"},
      {"minutes past the day", "GET", "/api/desktop/me", "", desktop(t.access, "2025-06-02", 1440), 400,
       "Header X-Client-Local-Minutes"},
      {"offset not a number", "GET", "/api/desktop/me", "",
       {{"Authorization", "Bearer " + t.access}, {"X-Client-Timezone-Offset", "UTC"}}, 400,
       "Header X-Client-Timezone-Offset"},
      {"update without platform", "GET", "/api/desktop/update", "", {}, 400, "Missing query parameter `platform`"},
      {"update for another platform", "GET", "/api/desktop/update?platform=linux", "", {}, 400, "Unknown platform"},
      {"unknown endpoint", "POST", "/api/desktop/nothing", "{}", auth, 404, "No endpoint POST /api/desktop/nothing"},
      {"wrong method", "GET", "/api/desktop/auth/login", "", {}, 404, "No endpoint GET"},
  };

  for (const auto& c : cases) {
    // Each case gets a client of its own, so a connection closed after one answer, such as the one
    // to the oversized body, does not disturb the next case.
    auto cli = svc.client();
    // A GET sends no body, so the body column has no effect for those cases.
    httplib::Result res = c.method == "GET" ? cli.Get(c.path, c.headers)
                                            : cli.Post(c.path, c.headers, c.body, "application/json");
    // Stops the test if no answer came, because the lines after it read through res.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // With false as the last argument a body that is not JSON gives a discarded value instead of
    // an exception, and the check below reports it with the case's name.
    auto j = json::parse(res->body, nullptr, false);
    // The order matters: "error" may be looked up only once j is known to be an object. A missing
    // key then reads as null, which is not a string.
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << c.name << ": " << res->body;
    EXPECT_TRUE(j["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << j["error"];
  }
  EXPECT_EQ(svc.get("/api/desktop/me", auth).status, 200) << "still serving";
}

TEST(Input, DriveRejectsRangesThatDoNotFit) {
  DevService svc;
  auto t = svc.login();
  // One 256 KiB unit is stored, 100 bytes are left.
  constexpr std::size_t kUnit = 262144;
  // 262144 + 100, the size the session is opened with below.
  const std::string total = "/262244";
  // Both ends are inclusive, so ten bytes from kUnit run to kUnit + 9.
  auto at = [](std::size_t first, std::size_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
  };
  const std::string path = new_upload(svc, t, kUnit + 100).path;
  // A full unit is needed here: a shorter chunk would keep nothing, and the cases below count on
  // 262144 stored bytes.
  ASSERT_EQ(svc.put(path, std::string(kUnit, 'a'), {{"Content-Range", "bytes " + at(0, kUnit - 1) + total}}).status, 308);

  struct Case {
    const char* name;
    std::string path;
    std::string range;
    // Size of the body sent. It equals the length of the range except where the mismatch is the
    // point of the case, as with five bytes for a range of ten.
    std::size_t length;
    int status;
  };
  // In the case beyond the total the last byte is 262244, one past the highest valid 262243, and
  // the body has 101 bytes to match, so only the total is broken. "bytes=" is the form of a Range
  // header and is not accepted in Content-Range. The last two cases have a sound range and fail on
  // the session, hence the 404.
  const Case cases[] = {
      {"gap after the stored bytes", path, "bytes " + at(kUnit + 10, kUnit + 19) + total, 10, 400},
      {"overlap with the stored bytes", path, "bytes " + at(0, 9) + total, 10, 400},
      {"not a range", path, "bytes=" + at(kUnit, kUnit + 9) + total, 10, 400},
      {"words", path, "all of it", 10, 400},
      {"end before start", path, "bytes " + at(kUnit + 9, kUnit) + total, 10, 400},
      {"end beyond total", path, "bytes " + at(kUnit, kUnit + 100) + total, 101, 400},
      {"total differs from the session", path, "bytes " + at(kUnit, kUnit + 9) + "/200", 10, 400},
      {"body shorter than the range", path, "bytes " + at(kUnit, kUnit + 9) + total, 5, 400},
      {"unknown session", "/upload/drive/v3/files?uploadType=resumable&upload_id=nope", "bytes 0-9/100", 10, 404},
      {"no session id", "/upload/drive/v3/files", "bytes 0-9/100", 10, 404},
  };
  // The cases share one session and run in turn, so a chunk that was stored by mistake would also
  // upset the final upload below.
  for (const auto& c : cases) {
    auto a = svc.put(c.path, std::string(c.length, 'b'), {{"Content-Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_TRUE(a.json()["error"].is_string()) << c.name;
  }
  // The chunk starts 30 bytes too far on. The refusal carries the stored range, "bytes=0-262143",
  // from which a client can tell that it has to go on at 262144.
  auto wrong = svc.put(path, std::string(10, 'b'), {{"Content-Range", "bytes " + at(kUnit + 30, kUnit + 39) + total}});
  EXPECT_EQ(wrong.header("Range"), "bytes=" + at(0, kUnit - 1)) << "a wrong offset names what is stored";
  // The 100 missing bytes, 262144 to 262243, complete the file. They fit only if none of the
  // refused chunks moved the offset or closed the session.
  auto rest = svc.put(path, std::string(100, 'c'), {{"Content-Range", "bytes " + at(kUnit, kUnit + 99) + total}});
  EXPECT_EQ(rest.status, 200) << "the session survived every rejected chunk";
}

}  // namespace
}  // namespace devservice::testing
