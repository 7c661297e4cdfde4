// The road of one recording through the stand-in, as Korvelle walks it:
// sign-in, account view, session, segment registration, Drive transfer in
// chunks, verify, finalize, session end.

#include "support.h"

#include "crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace devservice::testing {
namespace {

// 5 MiB is 20 units of 256 KiB, the unit in which Drive takes every chunk but the last.
constexpr std::size_t kChunk = 5242880;

// The times are fixed ten minutes apart to agree with the 600 seconds of duration. Callers vary
// the job id, which identifies a repeated registration, and the segment index, which tells the
// session's first segment (0) from later ones.
json segment_body(const std::string& job_id, std::uint64_t size, unsigned index,
                  std::optional<std::string> session_id) {
  json body = {{"desktopJobId", job_id},
               {"durationSeconds", 600},
               {"endedAt", "2025-06-02T10:10:00"},
               {"fileSizeBytes", size},
               {"segmentIndex", index},
               {"shiftId", "shift_am"},
               {"startedAt", "2025-06-02T10:00:00"}};
  // Without a session id the key is left out altogether, not sent as null. The service then has to
  // find the open session itself, which the registration test relies on.
  if (session_id) body["sessionRecordingId"] = *session_id;
  return body;
}

// Opens a session in the morning shift and answers the id of its recording. It checks with EXPECT
// because gtest's ASSERT macros can't be used in a function that returns a value, so after a
// refused start it still goes on to read the body.
std::string start_session(const DevService& svc, const Tokens& t) {
  auto a = svc.post("/api/desktop/recordings/session-start", {{"shiftId", "shift_am"}, {"startedAt", "2025-06-02T10:00:00"}},
                    desktop(t.access));
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json()["recording"]["id"].get<std::string>();
}

// Declares the file's full size before any byte is sent; the later Content-Range totals must agree
// with it. Calling it again for the same recording is allowed and gives an upload that can be sent
// from the start.
std::string upload_url(const DevService& svc, const Tokens& t, const std::string& recording, std::uint64_t size) {
  auto a = svc.post("/api/desktop/recordings/" + recording + "/upload-session",
                    {{"fileName", "korvelle-" + recording + ".mp4"}, {"fileSize", size}, {"mimeType", "video/mp4"}},
                    desktop(t.access));
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json()["uploadUrl"].get<std::string>();
}

// Sends `data` in 5 MiB chunks the way the upload worker does; answers the
// Drive file id from the last answer.
std::string send_in_chunks(const DevService& svc, const std::string& url, const std::string& data) {
  // The service hands out an absolute URL, while the test client takes a path on the running
  // service.
  std::string path = path_of(url);
  for (std::size_t start = 0; start < data.size(); start += kChunk) {
    // Both ends of a Content-Range are inclusive, hence the -1. For 12000000 bytes the loop sends
    // 0-5242879, 5242880-10485759 and 10485760-11999999, the last chunk being 1514240 bytes long.
    std::size_t len = std::min(kChunk, data.size() - start);
    std::string range = "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" +
                        std::to_string(data.size());
    auto a = svc.put(path, data.substr(start, len), {{"Content-Range", range}});
    // Until the last byte is in, each answer is 308, with a Range header that counts from byte 0
    // over everything stored so far, not just this chunk. Only the chunk that completes the file
    // gets 200 and a body with the file id.
    if (start + len < data.size()) {
      EXPECT_EQ(a.status, 308) << range << ": " << a.body;
      EXPECT_EQ(a.header("Range"), "bytes=0-" + std::to_string(start + len - 1));
    } else {
      EXPECT_EQ(a.status, 200) << range << ": " << a.body;
      return a.json()["id"].get<std::string>();
    }
  }
  // Reached only when data is empty, since the last chunk returns from inside the loop.
  return "";
}

// Binary mode keeps the bytes unchanged for the comparison with what was sent. A file that can't
// be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each step uses ids from the answers before it, so the order of the calls matters. The request
// log is compared as a whole at the end: a call added anywhere in this test must also be added to
// the expected list.
TEST(Road, RecordingTravelsFromSignInToFinalizedDriveFile) {
  DevService svc;
  auto t = svc.login();
  // The clock argument counts minutes from midnight: 600 is 10:00, inside the morning shift.
  auto me = svc.get("/api/desktop/me", desktop(t.access, "2025-06-02", 600));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_TRUE(me.json()["recording"]["allowed"].get<bool>());
  EXPECT_EQ(me.json()["shift"]["activeShift"]["id"], "shift_am");

  auto session = svc.post("/api/desktop/recordings/session-start",
                          {{"shiftId", "shift_am"}, {"startedAt", "2025-06-02T10:00:00"}}, desktop(t.access));
  ASSERT_EQ(session.status, 200) << session.body;
  std::string rec = session.json()["recording"]["id"];
  EXPECT_EQ(session.json()["recording"]["shiftId"], "shift_am");
  // One hour of quota, and three hours until the shift ends at 13:00.
  EXPECT_EQ(session.json()["maxRecordSeconds"], 3600);
  EXPECT_EQ(session.json()["quota"]["remainingSeconds"], 3600);

  // Large enough for three chunks, which is why the expected requests hold three PUT lines.
  const std::string data = pattern_bytes(12000000);
  auto reg = svc.post("/api/desktop/recordings/register-segment", segment_body("job-0", data.size(), 0, rec),
                      desktop(t.access));
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.json()["recording"]["id"], rec) << "segment 0 belongs to the session's recording";

  auto staged = svc.post("/api/desktop/recordings/" + rec + "/stage",
                         {{"durationSeconds", 600}, {"endedAt", "2025-06-02T10:10:00"}, {"fileSizeBytes", data.size()}},
                         desktop(t.access));
  EXPECT_EQ(staged.status, 200) << staged.body;

  // Asks the service afresh on every call. The three calls follow the recording's progress:
  // needsUpload turns false once the last chunk has arrived, needsFinalize only after finalize,
  // and driveFileId is null until there is a complete file.
  auto verify = [&] { return svc.get("/api/desktop/recordings/" + rec + "/verify-upload", desktop(t.access)).json(); };
  EXPECT_EQ(verify(), (json{{"needsUpload", true}, {"needsFinalize", true}, {"driveFileId", nullptr}}));

  std::string file_id = send_in_chunks(svc, upload_url(svc, t, rec, data.size()), data);
  ASSERT_FALSE(file_id.empty());
  EXPECT_EQ(verify(), (json{{"needsUpload", false}, {"needsFinalize", true}, {"driveFileId", file_id}}));

  // Finalize names the Drive file and its size, and both must match what the service stored for
  // this recording.
  auto fin = svc.post("/api/desktop/recordings/" + rec + "/finalize",
                      {{"driveFileId", file_id}, {"durationSeconds", 600}, {"fileSizeBytes", data.size()}},
                      desktop(t.access));
  EXPECT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(verify(), (json{{"needsUpload", false}, {"needsFinalize", false}, {"driveFileId", file_id}}));

  auto end = svc.post("/api/desktop/recordings/session-end", {{"recordingId", rec}, {"mode", "release"}},
                      desktop(t.access));
  EXPECT_EQ(end.status, 200) << end.body;

  // What arrived: the file's bytes and hash, the recording's state, the
  // quota spent, and the requests in order.
  auto drive = svc.drive();
  ASSERT_EQ(drive["files"].size(), 1u);
  const json& file = drive["files"][0];
  EXPECT_EQ(file["id"], file_id);
  EXPECT_EQ(file["size"], data.size());
  EXPECT_EQ(file["sha256"], crypto::sha256_hex(data));
  EXPECT_EQ(file["name"], "korvelle-" + rec + ".mp4");
  // The path in the Drive listing is a real file on this machine, so the test can compare its
  // content directly.
  EXPECT_EQ(read_file(file["path"].get<std::string>()), data);

  auto r = svc.recording(rec);
  EXPECT_EQ(r["status"], "released");
  EXPECT_TRUE(r["finalized"].get<bool>());
  ASSERT_EQ(r["segments"].size(), 1u);
  EXPECT_EQ(r["segments"][0]["desktopJobId"], "job-0");
  EXPECT_EQ(r["stageCount"], 1);

  // The 600 seconds were reported on registering, staging and finalizing, but count once: 3600 -
  // 600 leaves 3000.
  auto after = svc.get("/api/desktop/me", desktop(t.access, "2025-06-02", 620)).json();
  EXPECT_EQ(after["quota"]["usedSeconds"], 600);
  EXPECT_EQ(after["quota"]["remainingSeconds"], 3000);

  std::vector<std::string> seen;
  for (const auto& e : svc.requests()) seen.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  // The drive() and recording() calls above leave no entry here. The three chunks show as the same
  // path, because the log's path doesn't tell one PUT from another.
  std::vector<std::string> expected = {
      "POST /api/desktop/auth/login",
      "GET /api/desktop/me",
      "POST /api/desktop/recordings/session-start",
      "POST /api/desktop/recordings/register-segment",
      "POST /api/desktop/recordings/" + rec + "/stage",
      "GET /api/desktop/recordings/" + rec + "/verify-upload",
      "POST /api/desktop/recordings/" + rec + "/upload-session",
      "PUT /upload/drive/v3/files",
      "PUT /upload/drive/v3/files",
      "PUT /upload/drive/v3/files",
      "GET /api/desktop/recordings/" + rec + "/verify-upload",
      "POST /api/desktop/recordings/" + rec + "/finalize",
      "GET /api/desktop/recordings/" + rec + "/verify-upload",
      "POST /api/desktop/recordings/session-end",
      "GET /api/desktop/me",
  };
  EXPECT_EQ(seen, expected);
  // The log names the fields of a request body, which lets a test check what was sent without
  // seeing the values.
  EXPECT_EQ(svc.requests()[0]["bodyKeys"], (json{"email", "password"}));
}

// Restarts the service twice, once in the middle of an upload and once after it. The first shows
// that a half-sent file can be continued, the second that the finished file and its link to the
// recording are kept.
TEST(Road, RestartKeepsAccountsTokensRecordingsAndDriveFiles) {
  DevService svc;
  auto t = svc.login();
  std::string rec = start_session(svc, t);
  // One 256 KiB unit and 3000 bytes.
  const std::string data = pattern_bytes(265144, 7);
  svc.post("/api/desktop/recordings/register-segment", segment_body("job-r", data.size(), 0, rec), desktop(t.access));
  std::string url = upload_url(svc, t, rec, data.size());
  // The first unit before the restart, the rest after it.
  auto first = svc.put(path_of(url), data.substr(0, 262144), {{"Content-Range", "bytes 0-262143/265144"}});
  ASSERT_EQ(first.status, 308);

  svc.restart();
  // The port is read again after the restart, so the origin in the old URL no longer counts. The
  // path is what identifies the upload and must stay valid.
  url = "http://127.0.0.1:" + std::to_string(svc.port()) + path_of(url);

  EXPECT_EQ(svc.get("/api/desktop/me", desktop(t.access)).status, 200) << "tokens survive a restart";
  // An empty body with "*" in place of a range asks how much has been stored. The answer ends at
  // byte 262143, so the client continues with byte 262144.
  auto query = svc.put(path_of(url), "", {{"Content-Range", "bytes */265144"}});
  EXPECT_EQ(query.status, 308);
  EXPECT_EQ(query.header("Range"), "bytes=0-262143");
  // Bytes 262144 to 265143 are the remaining 3000, and they complete the file.
  auto rest = svc.put(path_of(url), data.substr(262144), {{"Content-Range", "bytes 262144-265143/265144"}});
  ASSERT_EQ(rest.status, 200) << rest.body;
  std::string file_id = rest.json()["id"];

  svc.restart();
  auto drive = svc.drive();
  ASSERT_EQ(drive["files"].size(), 1u);
  EXPECT_EQ(drive["files"][0]["sha256"], crypto::sha256_hex(data));
  EXPECT_EQ(read_file(drive["files"][0]["path"].get<std::string>()), data);
  EXPECT_EQ(svc.recording(rec)["driveFileId"], file_id);
  // Uploading the file doesn't end the session: without finalize and session-end the recording
  // stays open.
  EXPECT_EQ(svc.recording(rec)["status"], "open");
}

TEST(Road, SegmentsRegisterOncePerJobAndJoinTheirSession) {
  DevService svc;
  auto t = svc.login();
  std::string rec = start_session(svc, t);
  // Registers a segment, expects success and answers the id of the recording it was given.
  auto reg = [&](const json& body) {
    auto a = svc.post("/api/desktop/recordings/register-segment", body, desktop(t.access));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json()["recording"]["id"].get<std::string>();
  };
  std::string first = reg(segment_body("job-a", 100, 0, rec));
  EXPECT_EQ(first, rec);
  // The job id makes registration repeatable. A client that lost the answer can send the same body
  // again and gets the recording it already had.
  EXPECT_EQ(reg(segment_body("job-a", 100, 0, rec)), rec) << "same job, same recording";

  // Segment 1 names no session, yet it joins the open one. It gets a recording of its own, unlike
  // segment 0, which uses the session's recording.
  std::string second = reg(segment_body("job-b", 200, 1, std::nullopt));
  EXPECT_NE(second, rec);
  EXPECT_EQ(reg(segment_body("job-b", 200, 1, std::nullopt)), second);

  auto session = svc.recording(rec);
  // Four registrations leave two segments, so the repeats added nothing. The link runs both ways:
  // the session lists the segment's recording, and that recording names its session.
  ASSERT_EQ(session["segments"].size(), 2u);
  EXPECT_EQ(session["segments"][0]["segmentIndex"], 0);
  EXPECT_EQ(session["segments"][1]["segmentIndex"], 1);
  EXPECT_EQ(session["segments"][1]["recordingId"], second);
  EXPECT_EQ(svc.recording(second)["sessionRecordingId"], rec);

  // A file queued without a segment index becomes a recording of its own.
  json create = {{"desktopJobId", "job-c"}, {"durationSeconds", 5}, {"endedAt", "2025-06-02T10:00:05"},
                 {"fileSizeBytes", 10}, {"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"},
                 {"title", "2025-06-02 · 10:00–10:00 · 5s"}};
  auto created = svc.post("/api/desktop/recordings", create, desktop(t.access));
  ASSERT_EQ(created.status, 200) << created.body;
  std::string third = created.json()["recording"]["id"];
  // This route is repeatable by job id too.
  EXPECT_EQ(svc.post("/api/desktop/recordings", create, desktop(t.access)).json()["recording"]["id"], third);
  EXPECT_EQ(svc.recording(third)["kind"], "upload");
}

// Without Content-Range the body counts as the complete file, so the first PUT is answered with
// 200 and the file id, with no 308 in between.
TEST(Road, OneRequestUploadWithoutContentRange) {
  DevService svc;
  auto t = svc.login();
  std::string rec = start_session(svc, t);
  const std::string data = pattern_bytes(70000, 3);
  auto a = svc.put(path_of(upload_url(svc, t, rec, data.size())), data);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(svc.drive()["files"][0]["sha256"], crypto::sha256_hex(data));
  EXPECT_EQ(svc.drive()["files"][0]["id"], a.json()["id"]);
}

TEST(Road, FinalizeNeedsTheWholeFileOnDrive) {
  DevService svc;
  auto t = svc.login();
  std::string rec = start_session(svc, t);
  // A second recording of the same account, used below to try to claim a file that isn't its own.
  std::string other = svc.post("/api/desktop/recordings/register-segment", segment_body("job-o", 10, 1, std::nullopt),
                               desktop(t.access))
                          .json()["recording"]["id"];
  const std::string data = pattern_bytes(4000, 5);
  std::string partial_url = upload_url(svc, t, rec, data.size());
  // Leaves an unfinished upload on the recording. The next line opens another one and sends all
  // 4000 bytes, and finalize must work with that complete file.
  ASSERT_EQ(svc.put(path_of(partial_url), data.substr(0, 100), {{"Content-Range", "bytes 0-99/4000"}}).status, 308);
  std::string file_id = svc.put(path_of(upload_url(svc, t, rec, data.size())), data).json()["id"];

  struct Case {
    const char* name;
    std::string recording;
    std::string drive_file;
    std::uint64_t size;
    int status;
  };
  // The cases run in order against one service. The refusals come first, while the recording is
  // still open to finalizing, and the last case repeats the successful one to show that a retry
  // gets 200 again. A size of 3999 against the stored 4000 is enough for a 409.
  const Case cases[] = {
      {"unknown Drive file", rec, "1nosuchfile", data.size(), 409},
      {"size differs", rec, file_id, data.size() - 1, 409},
      {"file of another recording", other, file_id, data.size(), 409},
      {"unknown recording", "rec_unknown", file_id, data.size(), 404},
      {"whole file", rec, file_id, data.size(), 200},
      {"again, same file", rec, file_id, data.size(), 200},
  };
  for (const auto& c : cases) {
    auto a = svc.post("/api/desktop/recordings/" + c.recording + "/finalize",
                      {{"driveFileId", c.drive_file}, {"durationSeconds", 60}, {"fileSizeBytes", c.size}},
                      desktop(t.access));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(a.json()["error"].is_string()) << c.name;
    }
  }
  EXPECT_TRUE(svc.recording(rec)["finalized"].get<bool>());
  // Its refused attempt left no mark on the other recording.
  EXPECT_FALSE(svc.recording(other)["finalized"].get<bool>());
}

TEST(Road, OneOpenSessionPerAccount) {
  DevService svc;
  auto t = svc.login();
  std::string first = start_session(svc, t);
  // The first session is still open, so a start one minute later is a conflict, and the error text
  // has to mention the session.
  auto again = svc.post("/api/desktop/recordings/session-start",
                        {{"shiftId", "shift_am"}, {"startedAt", "2025-06-02T10:01:00"}}, desktop(t.access));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.json()["error"].get<std::string>().find("session"), std::string::npos);

  // Another account is not held up.
  auto ben = svc.login(kBenEmail, kBenPassword);
  // 1320 minutes is 22:00. This account may record without a shift, so the null shiftId is
  // accepted and stays null.
  auto bens = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T22:00:00"}},
                       desktop(ben.access, "2025-06-02", 1320));
  ASSERT_EQ(bens.status, 200) << bens.body;
  EXPECT_TRUE(bens.json()["recording"]["shiftId"].is_null()) << "unscheduled recording has no shift";

  // Cancelling a session that captured nothing drops it; a new one opens.
  ASSERT_EQ(svc.post("/api/desktop/recordings/session-end", {{"recordingId", first}, {"mode", "cancel"}}, desktop(t.access)).status,
            200);
  // A cancelled recording can still be inspected; it just no longer blocks a new session.
  EXPECT_EQ(svc.recording(first)["status"], "cancelled");
  std::string second = start_session(svc, t);
  EXPECT_NE(second, first);
  // Another account cannot end it.
  EXPECT_EQ(svc.post("/api/desktop/recordings/session-end", {{"recordingId", second}, {"mode", "release"}},
                     desktop(ben.access))
                .status,
            404);
}

// Makes the service handle every kind of secret first, by login, refresh, token use and a failed
// login, then searches the inspection pages and the state file for each of them as plain text.
TEST(Road, SecretsNeverShowInInspectionOrState) {
  DevService svc;
  auto t = svc.login();
  auto refreshed = svc.post("/api/desktop/auth/refresh", {{"refreshToken", t.refresh}}).json();
  svc.get("/api/desktop/me", desktop(t.access));
  // The wrong password contains the real one, so a log of failed attempts that kept the value
  // would be caught by the search below.
  svc.post("/api/desktop/auth/login", {{"email", kAdaEmail}, {"password", "wrong-" + std::string(kAdaPassword)}});
  std::string seen;
  for (const char* path : {"/__inspect/requests", "/__inspect/recordings", "/__inspect/drive", "/__inspect/accounts"}) {
    seen += svc.get(path).body;
  }
  std::ifstream state(svc.data_dir() / "data" / "state.json");
  seen += std::string(std::istreambuf_iterator<char>(state), {});
  // Both the tokens from login and those from the refresh are searched for.
  for (const std::string& secret : {t.access, t.refresh, refreshed["accessToken"].get<std::string>(),
                                    refreshed["refreshToken"].get<std::string>(), std::string(kAdaPassword)}) {
    EXPECT_EQ(seen.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace devservice::testing
