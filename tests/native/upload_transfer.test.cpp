/*
 * Runs the upload client against a loopback server and checks what it returned, what it wrote into
 * the job and what it put on the wire. The transfer tests build a recording on disk and a job that
 * points at it, script Drive's answers, make one call and then compare the outcome text, the job's
 * progress fields and the recorded requests. Chunked sending, the status query and the one-request
 * upload are covered this way. The policy tests approach the same calls from the other side: an
 * address or header value that must not be used has to fail before the server sees a request.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.h"
#include "temp_dir.h"
#include "upload/pipeline.h"
#include "upload/transfer_policy.h"
#include "upload_test_server.h"

using namespace korvelle::upload;
using korvelle::testing::kept;
using korvelle::testing::Reply;
using korvelle::testing::ScriptedServer;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Two full chunks of 5,242,880 bytes and a last one of 1,514,240, so one run passes through a
// first, a middle and a final chunk.
constexpr std::uint64_t kTwelveMillion = 12'000'000;
const std::string kDrive = "/drive/session-1";

// The term i * 131 alone repeats after 256 bytes, and chunk borders are multiples of 256, so a
// chunk read from the wrong offset would look right. The slow term i / 7919 breaks that: byte 0 is
// 0, while byte 5242880 is 662 & 0xff = 150.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return bytes;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the path is returned. Binary mode keeps them unchanged.
fs::path write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// The members are built in the order they stand: the server must be listening before the pipeline
// is created with its address. Both tokens contain the word "secret", which the header checks
// below search for in what reaches Drive.
struct Transfer {
  TempDir tmp;
  ScriptedServer server;
  Pipeline pipeline = *Pipeline::create({server.base(), "secret-access", "secret-refresh"});
  UploadJob job;

  // The recorded size and the file's real size agree here. A test that needs them to differ
  // changes the job afterwards.
  explicit Transfer(std::uint64_t size) {
    job.id = "job-1";
    job.mime_type = "video/mp4";
    job.file_size_bytes = size;
    job.local_path = write_file(tmp / "recording.mp4", pattern(size)).string();
    job.upload_url = server.base() + kDrive;
  }
};

}  // namespace

// Each row is one upload_to_drive call on a fresh job. Replies are consumed one per chunk, so a
// row fixes both how the client reads an answer and where it sends from next.
TEST(UploadTransfer, ChunkAnswersTable) {
  const std::string r1 = "bytes 0-5242879/12000000", r2 = "bytes 5242880-10485759/12000000",
                    r3 = "bytes 10485760-11999999/12000000";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string outcome;  // the Drive id, or the error text
    // The share of bytes Drive has acknowledged, rounded to the nearest whole number: 5242880 of
    // 12000000 is 43.69, so 44, and 10485760 is 87.38, so 87. With every byte kept but no file id
    // it stays at 99; 100 needs a finished upload.
    std::uint8_t percent;
    // What the job must hold after the call, also after a failure, because a later attempt
    // continues from it. In "404 later" the first chunk still counts although the address is gone.
    std::uint64_t bytes_uploaded;
    // The Content-Range of each expected request, in order. Its length is also the expected number
    // of requests.
    std::vector<std::string> ranges;
  };
  const Reply first = kept(5242880), second = kept(10485760);
  // Builds a 308 with a Range value that kept() cannot produce, for the rows where the header does
  // not parse or does not start at byte 0.
  auto with_range = [](std::string value) { return Reply{308, "", {{"Range", std::move(value)}}}; };
  // The kept position decides the next start, not the number of bytes sent. With 4194304 kept of
  // the first chunk, the second runs from there for a full 5242880 bytes and ends at 9437183. A
  // 308 without a Range header means nothing is kept and sends the client back to byte 0; three of
  // those in a row end the upload, while one followed by progress does not.
  const std::vector<Case> cases = {
      {"complete", {first, second, {201, R"({"id":"drive-9"})"}}, "drive-9", 100, kTwelveMillion, {r1, r2, r3}},
      {"after the first chunk", {first, {500, "busy"}}, "Drive upload failed (500 Internal Server Error): busy", 44,
       5242880, {r1, r2}},
      {"after the second chunk", {first, second, {503, ""}}, "Drive upload failed (503 Service Unavailable): ", 87,
       10485760, {r1, r2, r3}},
      {"308 on the last chunk", {first, second, kept(kTwelveMillion)}, "Upload did not complete", 99, kTwelveMillion,
       {r1, r2, r3}},
      {"410 on the first chunk", {{410, ""}}, "UPLOAD_URL_EXPIRED", 0, 0, {r1}},
      {"403", {{403, ""}}, "UPLOAD_URL_EXPIRED", 0, 0, {r1}},
      {"404 later", {first, {404, ""}}, "UPLOAD_URL_EXPIRED", 44, 5242880, {r1, r2}},
      {"2xx without id", {{200, R"({"name":"x"})"}}, "Drive upload finished without file id", 0, 0, {r1}},
      // Drive keeps less than was sent: the next chunk starts where its bytes end.
      {"kept short of the first chunk",
       {kept(4194304), kept(9437184), {200, R"({"id":"drive-3"})"}},
       "drive-3",
       100,
       kTwelveMillion,
       {r1, "bytes 4194304-9437183/12000000", "bytes 9437184-11999999/12000000"}},
      {"kept nothing of the second chunk: from the start again",
       {first, kept(0), first, second, {500, "x"}},
       "Drive upload failed (500 Internal Server Error): x",
       87,
       10485760,
       {r1, r2, r1, r2, r3}},
      {"nothing kept three times in a row",
       {{308, ""}, {308, ""}, {308, ""}},
       "Drive kept none of the last 3 chunks sent",
       0,
       0,
       {r1, r1, r1}},
      {"kept more than was sent", {kept(5242881)}, "Drive answered with an invalid Range: bytes=0-5242880", 0, 0, {r1}},
      {"range not from the start", {with_range("bytes=100-5242879")},
       "Drive answered with an invalid Range: bytes=100-5242879", 0, 0, {r1}},
      {"range not a number", {with_range("bytes=0-12x")}, "Drive answered with an invalid Range: bytes=0-12x", 0, 0,
       {r1}},
  };
  const std::string bytes = pattern(kTwelveMillion);
  for (const auto& tc : cases) {
    // A new server and job per row, so no leftover reply, recorded request or progress reaches the
    // next one.
    Transfer t(kTwelveMillion);
    // No handler is set for this path, so a request beyond the scripted replies is answered with
    // 599 and also shows up as an extra entry in the ranges.
    t.server.script("PUT", kDrive, tc.replies);
    auto r = t.pipeline.upload_to_drive(t.job);
    EXPECT_EQ(r ? *r : r.error(), tc.outcome) << tc.name;
    EXPECT_EQ(t.job.percent, tc.percent) << tc.name;
    EXPECT_EQ(t.job.bytes_uploaded, tc.bytes_uploaded) << tc.name;
    auto sent = t.server.requests();
    std::vector<std::string> ranges;
    for (const auto& req : sent) {
      ranges.push_back(req.header("Content-Range"));
      EXPECT_EQ(req.method, "PUT");
      EXPECT_EQ(req.header("Content-Type"), "video/mp4");
      EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
      // Nothing of the service session goes to Drive.
      for (const auto& [name, value] : req.headers) {
        // The address was issued for this upload alone, so the request has to work without the
        // service's credentials. Names and values are both checked: a token under some other
        // header name is still found by its text.
        EXPECT_FALSE(name == "Authorization" || name.starts_with("X-Client")) << name;
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
      }
      unsigned long long start = 0, end = 0, total = 0;
      // Fatal on failure, because start and end are used to cut the expected bytes just below.
      ASSERT_EQ(std::sscanf(req.header("Content-Range").c_str(), "bytes %llu-%llu/%llu", &start, &end, &total), 3);
      // The comparison sits inside EXPECT_TRUE so that a mismatch prints the chunk's start and not
      // megabytes of binary data.
      EXPECT_TRUE(req.body == bytes.substr(start, end - start + 1)) << tc.name << " " << start;
    }
    EXPECT_EQ(ranges, tc.ranges) << tc.name;
  }
}

// The job's saved position alone decides where sending starts. With 10485760 acknowledged, one
// request carries the last 1,514,240 bytes, and upload_to_drive itself sends no status query
// first.
TEST(UploadTransfer, ResumesFromTheAcknowledgedPosition) {
  Transfer t(kTwelveMillion);
  t.job.bytes_uploaded = 10485760;
  t.server.script("PUT", kDrive, {Reply{200, R"({"id":"drive-2"})"}});
  EXPECT_EQ(t.pipeline.upload_to_drive(t.job).value_or("?"), "drive-2");
  ASSERT_EQ(t.server.requests().size(), 1u);
  EXPECT_EQ(t.server.requests()[0].header("Content-Range"), "bytes 10485760-11999999/12000000");
}

// The result has three outcomes: an id when the upload is complete, an empty optional while it is
// under way, and an error. Progress in the job is replaced in the first two and left as it was in
// the third.
TEST(UploadTransfer, StatusQueryTable) {
  struct Case {
    std::string name;
    Reply reply;
    std::string outcome;  // the Drive id, "" for an upload still under way, or the error text
    std::uint64_t bytes_uploaded;
    std::uint8_t percent;
  };
  // A position may move either way: 7340032 raises the job to 61 percent (61.17 rounded), and
  // "nothing kept" lowers it to 0. The error rows keep 5242880 and 44, including the one where
  // Drive holds every byte but reports no completion.
  const std::vector<Case> cases = {
      {"part kept", kept(7340032), "", 7340032, 61},
      {"nothing kept", kept(0), "", 0, 0},
      {"complete (200)", {200, R"({"id":"drive-7"})"}, "drive-7", kTwelveMillion, 100},
      {"complete (201)", {201, R"({"id":"drive-8"})"}, "drive-8", kTwelveMillion, 100},
      {"complete without id", {200, R"({"kind":"drive#file"})"}, "Drive upload finished without file id", 5242880, 44},
      {"every byte kept yet not complete", kept(kTwelveMillion), "Upload did not complete", 5242880, 44},
      {"address gone (404)", {404, ""}, "UPLOAD_URL_EXPIRED", 5242880, 44},
      {"address expired (410)", {410, ""}, "UPLOAD_URL_EXPIRED", 5242880, 44},
      {"forbidden (403)", {403, ""}, "UPLOAD_URL_EXPIRED", 5242880, 44},
      {"server error", {500, "busy"}, "Drive upload failed (500 Internal Server Error): busy", 5242880, 44},
  };
  for (const auto& tc : cases) {
    Transfer t(kTwelveMillion);
    // What this process last believed; Drive's answer replaces it.
    t.job.bytes_uploaded = 5242880;
    // Set by hand to match 5242880 bytes, so that a row expecting no change can tell an untouched
    // job from one reset to 0.
    t.job.percent = 44;
    t.server.script("PUT", kDrive, {tc.reply});
    auto r = t.pipeline.drive_upload_status(t.job);
    EXPECT_EQ(r ? r->value_or("") : r.error(), tc.outcome) << tc.name;
    EXPECT_EQ(t.job.bytes_uploaded, tc.bytes_uploaded) << tc.name;
    EXPECT_EQ(t.job.percent, tc.percent) << tc.name;
    const auto sent = t.server.requests();
    ASSERT_EQ(sent.size(), 1u) << tc.name;
    EXPECT_EQ(sent[0].method, "PUT");
    // The query form of the header: a star in place of the range, the total after it and no body.
    // A body here would be taken for a chunk.
    EXPECT_EQ(sent[0].header("Content-Range"), "bytes */12000000");
    EXPECT_EQ(sent[0].header("Content-Length"), "0");
    EXPECT_TRUE(sent[0].body.empty());
    for (const auto& [name, value] : sent[0].headers) {
      EXPECT_FALSE(name == "Authorization" || name.starts_with("X-Client")) << name;
      EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
  }
}

// Each row has to be decided from the job and the local file alone. A finished job returns its
// saved id even when the recording has been deleted, so the completion check must come before the
// file is opened.
TEST(UploadTransfer, NoRequestCases) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t bytes_uploaded;
    std::optional<std::string> drive_id;
    bool has_url;
    bool file_exists;
    std::string outcome;
  };
  // Zero of zero bytes is not treated as a finished upload: the empty file gets its own error,
  // different from that of a 1000-byte job that is fully sent but has no id.
  const std::vector<Case> cases = {
      {"already sent", 1000, 1000, "drive-1", true, true, "drive-1"},
      {"already sent, file gone", 1000, 1000, "drive-1", true, false, "drive-1"},
      {"already sent without id", 1000, 1000, std::nullopt, true, true, "Upload complete but no drive file id"},
      {"empty file", 0, 0, std::nullopt, true, true, "Upload did not complete"},
      {"no address", 1000, 0, std::nullopt, false, true, "Missing upload URL"},
      {"file missing", 1000, 0, std::nullopt, true, false, "No such file or directory (os error 2)"},
  };
  for (const auto& tc : cases) {
    Transfer t(tc.size);
    t.job.bytes_uploaded = tc.bytes_uploaded;
    t.job.drive_file_id = tc.drive_id;
    if (!tc.has_url) t.job.upload_url.reset();
    // Removed after the fixture has written it, so the job still names a path and a size for a
    // file that is not there.
    if (!tc.file_exists) fs::remove(t.job.local_path);
    auto r = t.pipeline.upload_to_drive(t.job);
    EXPECT_EQ(r ? *r : r.error(), tc.outcome) << tc.name;
    EXPECT_TRUE(t.server.requests().empty()) << tc.name;
  }
}

// The file has 1000 bytes and the job claims 2000, so the one chunk would announce bytes 0-1999.
// The shortfall must be found while reading, before a request promises bytes that do not exist.
TEST(UploadTransfer, FileShorterThanRecordedSizeFails) {
  Transfer t(1000);
  t.job.file_size_bytes = 2000;
  auto r = t.pipeline.upload_to_drive(t.job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unexpected end of file: the recording is shorter than its recorded size");
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(UploadTransfer, OneRequestCommandPath) {
  // The temporary folder is a folder of this test's own (TMPDIR), so "outside" is
  // outside it wherever the build tree lives.
  TempDir root;
  // The folder has to exist and TMPDIR has to point at it before the first upload_file_to_drive
  // call, since the accepted location is derived from it.
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  ScriptedServer server;
  const std::string url = server.base() + kDrive;
  const auto good = write_file(tmp / "korvelle-abc-001.mp4", "whole file");
  write_file(tmp / "korvelle-a.mov", "x");
  write_file(tmp / "korvelle-empty.mp4", "");
  const fs::path outside_dir = root / "outside";
  fs::create_directories(outside_dir);
  const fs::path outside = outside_dir / "korvelle-x.mp4";
  write_file(outside, "private");
  // Adds one ".." for each part of tmp below the root, then the outside file's path. For /a/b/tmp
  // that gives /a/b/tmp/../../../a/b/outside/korvelle-x.mp4. It starts with the permitted folder
  // and ends in a permitted name, so a check on the text alone would accept it.
  fs::path climb = tmp;
  for (auto it = ++tmp.begin(); it != tmp.end(); ++it) climb /= "..";
  climb /= outside.relative_path();
  fs::create_symlink(outside, tmp / "korvelle-link.mp4");

  struct Case {
    std::string name;
    fs::path path;
    // Also the number of requests the row expects: a refused path has none, and a file that is
    // sent has exactly one.
    std::vector<Reply> replies;
    std::string outcome;
  };
  // Longer than the 300 characters of an error body that are quoted, so the cut is visible in the
  // expected text.
  const std::string long_body(1000, 'h');
  const std::vector<Case> cases = {
      {"outside the temporary folder", outside, {}, "Invalid recording path."},
      {"climbing out with ..", climb, {}, "Invalid recording path."},
      {"link to outside", tmp / "korvelle-link.mp4", {}, "Invalid recording path."},
      {"wrong extension", tmp / "korvelle-a.mov", {}, "Invalid recording path."},
      {"wrong prefix", tmp / "other.mp4", {}, "Invalid recording path."},
      {"relative", "korvelle-abc-001.mp4", {}, "Invalid recording path."},
      {"missing", tmp / "korvelle-missing.mp4", {}, "Unable to open recording: No such file or directory (os error 2)"},
      {"empty", tmp / "korvelle-empty.mp4", {}, "Recording file is empty."},
      {"stored", good, {{200, R"({"id":"drive-5"})"}}, "drive-5"},
      {"failed", good, {{500, long_body}}, "Drive upload failed (500 Internal Server Error): " + long_body.substr(0, 300)},
      {"not json", good, {{200, "<html>"}}, "Drive upload returned an invalid response."},
      {"no id", good, {{200, R"({"id":5})"}}, "Drive upload finished without a file id."},
  };
  for (const auto& tc : cases) {
    server.clear_requests();
    server.script("PUT", kDrive, tc.replies);
    auto r = upload_file_to_drive(tc.path, url, "video/mp4");
    EXPECT_EQ(r ? r->id : r.error(), tc.outcome) << tc.name;
    EXPECT_EQ(server.requests().size(), tc.replies.size()) << tc.name;
    for (const auto& req : server.requests()) {
      // The whole file travels in one body without a Content-Range, unlike the chunked path above.
      EXPECT_EQ(req.body, "whole file");
      EXPECT_FALSE(req.has_header("Content-Range"));
      EXPECT_EQ(req.header("Content-Type"), "video/mp4");
    }
  }
  fs::remove_all(outside_dir);
}

// --- What the client may be asked to fetch or send ----------------------------------------

TEST(TransferPolicy, OnlyHttpsOrHttpToThisComputer) {
  // Shared by the rows where the scheme is http and the host is not a loopback one.
  const std::string only_here = "Address refused: http is only allowed to this computer; other hosts need https.";
  struct Case {
    std::string url;
    std::string outcome;  // the scheme, or the error text
  };
  const std::vector<Case> cases = {
      {"https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=x", "https"},
      {"HTTPS://korvelle.app/api", "https"},
      {"http://127.0.0.1:3000/api", "http"},
      {"http://127.9.8.7/", "http"},
      {"http://127.1:3000/", "http"},  // read as 127.0.0.1
      {"http://localhost:1420/", "http"},
      {"HTTP://LOCALHOST/", "http"},
      {"http://[::1]:3000/", "http"},
      {"http://korvelle.app/api", only_here},
      {"http://10.0.0.8/", only_here},
      {"http://0.0.0.0:3000/", only_here},
      {"http://127.0.0.1.example.com/", only_here},
      {"http://localhost.example.com/", only_here},
      {"http://[::ffff:10.0.0.8]/", only_here},
      {"file:///etc/passwd", "Address refused: file is not allowed; only https, or http to this computer, may be used."},
      {"gopher://127.0.0.1:70/_x", "Address refused: gopher is not allowed; only https, or http to this computer, may be used."},
      {"dict://127.0.0.1:11211/stats", "Address refused: dict is not allowed; only https, or http to this computer, may be used."},
      {"ftp://example.com/x", "Address refused: ftp is not allowed; only https, or http to this computer, may be used."},
      {"/relative/path", "Address refused: Bad scheme."},
  };
  for (const auto& c : cases) {
    auto r = check_transfer_url(c.url);
    EXPECT_EQ(r ? *r : r.error(), c.outcome) << c.url;
  }
}

// Every way an address reaches the client, from a page call or a service answer, with
// a local file, another protocol aimed at a local server, a plain-text address of
// another host that is this machine, and header values that would add headers.
TEST(TransferPolicy, RefusedRequestsSendNothingAndReadOrWriteNoFile) {
  TempDir root;
  ScriptedServer server;
  // Searches from the end, because the first colon belongs to "http:".
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  // A local file the service address of a hostile page would point at.
  const fs::path secret = root / "api/desktop/recordings/rec-1/upload-session";
  fs::create_directories(secret.parent_path());
  write_file(secret, "SECRET-FILE-CONTENT");
  const std::string file_refused =
      "Address refused: file is not allowed; only https, or http to this computer, may be used.";

  // The service's own calls.
  UploadJob job;
  job.id = "job-1";
  job.mime_type = "video/mp4";
  job.file_size_bytes = 1000;
  job.local_path = write_file(root / "recording.mp4", pattern(1000)).string();
  {
    // Creating the pipeline with a file address succeeds; the refusal comes with the first call
    // that would use it.
    auto pipeline = *Pipeline::create({"file://" + root.path().string(), "at", "rt"});
    auto r = pipeline.start_upload_session("rec-1", job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), file_refused);
  }
  // An upload address from a service answer or a page call: the recording's bytes must
  // not land in a file.
  const fs::path recording = write_file(root / "korvelle-1-000.mp4", "whole recording");
  const fs::path target = root / "written-by-upload";
  struct Case {
    std::string name;
    std::string url;
    std::string mime_type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file", "file://" + target.string(), "video/mp4", "Drive upload network error: " + file_refused},
      {"gopher", "gopher://127.0.0.1:" + port + "/_PUT%20/drive", "video/mp4",
       "Drive upload network error: Address refused: gopher is not allowed; only https, or http to this computer, "
       "may be used."},
      {"this machine by another name", "http://0.0.0.0:" + port + kDrive, "video/mp4",
       "Drive upload network error: Address refused: http is only allowed to this computer; other hosts need https."},
      {"line break in the media type", server.base() + kDrive, "video/mp4\r\nX-Injected: 1",
       "Drive upload network error: Header Content-Type holds a line break and was not sent."},
      {"bare line feed", server.base() + kDrive, "video/mp4\nX-Injected: 1",
       "Drive upload network error: Header Content-Type holds a line break and was not sent."},
  };
  for (const auto& c : cases) {
    auto pipeline = *Pipeline::create({server.base(), "at", "rt"});
    // A copy per row, so the zero progress checked afterwards belongs to this row.
    UploadJob sent = job;
    sent.upload_url = c.url;
    sent.mime_type = c.mime_type;
    auto r = pipeline.upload_to_drive(sent);
    EXPECT_EQ(r ? *r : r.error(), c.error) << c.name;
    EXPECT_EQ(sent.bytes_uploaded, 0u) << c.name;
    // The chunked and the one-request upload must refuse with the same text, so neither is a way
    // around the other.
    auto whole = upload_file_to_drive(recording, c.url, c.mime_type);
    EXPECT_EQ(whole ? whole->id : whole.error(), c.error) << c.name;
  }
  // Checked after the loop, once both kinds of upload have tried the file address.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(server.requests().empty());

  // A token with a line break never reaches a request either, and its value is not quoted.
  auto pipeline = *Pipeline::create({server.base(), "at\r\nX-Injected: secret-token", "rt"});
  auto r = pipeline.register_segment(job, 0, std::nullopt);
  ASSERT_FALSE(r);
  // The error names the header and leaves its value out, since this text may be shown or saved
  // with the job.
  EXPECT_EQ(r.error(), "Header Authorization holds a line break and was not sent.");
  EXPECT_TRUE(server.requests().empty());
}
