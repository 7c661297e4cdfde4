/*
 * Runs the upload queue from a recording on disk to a finished upload, against a loopback service
 * and Drive. A queued job lives as a file in its own folder under the data root, and each step
 * saves its progress there, so tests read the job back to see what a restart would find. Tests
 * work at three levels: processing one job, a worker pass that picks the due jobs, and the
 * commands the page calls. Jobs, session, fake application and clock are shared through one
 * fixture; the clock moves only when a test sets it. A completed job's folder is removed, which
 * the tests use as proof of completion.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include <unistd.h>

#include "commands.h"
#include "fake_app.h"
#include "fsync_seam.h"
#include "recorder/recordings_folder.h"
#include "scoped_env.h"
#include "state.h"
#include "temp_dir.h"
#include "upload/pipeline.h"
#include "upload/storage.h"
#include "upload/worker.h"
#include "upload_test_server.h"

using namespace korvelle;
using namespace korvelle::upload;
using korvelle::testing::FakeApp;
using korvelle::testing::FsyncSeam;
using korvelle::testing::kept;
using korvelle::testing::Reply;
using korvelle::testing::ScriptedServer;
using korvelle::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The handlers below answer with the recording id "rec-1", so the later calls of a job arrive
// under this path.
const std::string kRec = "/api/desktop/recordings/rec-1";
const std::string kRegister = "/api/desktop/recordings/register-segment";
const std::string kCreate = "/api/desktop/recordings";
const std::string kRefresh = "/api/desktop/auth/refresh";
// The starting time in milliseconds. Retry times and address ages are written relative to it,
// which lets a test stand exactly on a limit or one millisecond beside it.
constexpr std::uint64_t kT = 1'741'079'100'000;

// A service and Drive that accept everything, and a queue folder.
struct Queue {
  TempDir tmp;
  ScriptedServer server;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<ApiSession> session = std::make_shared<ApiSession>();
  std::vector<UploadJob> announced;
  std::uint64_t clock = kT;
  // Reads the clock through this at each call, so changing clock takes effect at once. It also
  // ties the object to its place: a copied or moved Queue would still read the old one.
  NowFn now = [this] { return std::to_string(clock); };

  // Handlers answer any number of requests. A test that needs a different answer scripts it, and
  // the handler takes over again once the script is used up; calling on() for the same line
  // replaces the handler for good.
  Queue() {
    session->set({server.base(), "access-1", "refresh-1"});
    auto ok = [](std::string body) { return [body](const httplib::Request&) { return Reply{200, body}; }; };
    server.on("POST", kRegister, ok(R"({"recording":{"id":"rec-1"}})"));
    server.on("POST", kCreate, ok(R"({"recording":{"id":"rec-1"}})"));
    server.on("POST", kRec + "/stage", ok("{}"));
    server.on("GET", kRec + "/verify-upload", ok(R"({"needsUpload":true,"needsFinalize":true})"));
    // Hands out the address that drive_endpoint serves below. The two must match, or the chunks
    // would meet an unscripted path.
    server.on("POST", kRec + "/upload-session", ok(R"({"uploadUrl":")" + server.base() + R"(/drive/new"})"));
    server.on("POST", kRec + "/finalize", ok("{}"));
    server.on("POST", kRefresh, ok(R"({"accessToken":"access-2"})"));
    server.drive_endpoint("/drive/new");
  }

  fs::path root() const { return tmp / "data"; }

  // Goes through the real move_into_pending, so the source file is gone afterwards. A change is
  // applied to the job already saved and written a second time, which lets a test start from
  // states that normal queueing would not produce. The returned copy equals what is on disk.
  UploadJob queue(std::optional<std::uint32_t> segment_index, std::function<void(UploadJob&)> change = {},
                  std::size_t size = 1000) {
    // Static, so source names stay distinct over all queues of the test program.
    static int n = 0;
    const auto source = tmp / ("segment-" + std::to_string(++n) + ".mp4");
    std::ofstream(source, std::ios::binary) << std::string(size, 'r');
    auto job = move_into_pending(root(), source, 300, "2025-03-04T09:05:00", "2025-03-04T09:10:00", std::nullopt,
                                 std::nullopt, segment_index);
    EXPECT_TRUE(job) << job.error();
    if (change) {
      change(*job);
      EXPECT_TRUE(save_job(root(), *job));
    }
    return *job;
  }

  // Processes one job directly, whether or not it is due. The session is passed twice: as the
  // credentials to start with, and as the shared object that receives refreshed tokens. No attempt
  // is counted here; tests of retries use pass().
  Result<void> process(const std::string& id) {
    return process_job(*session->get(), root(), id, [this](const UploadJob& j) { announced.push_back(j); }, app,
                       session, now);
  }

  // Runs a whole pass on the calling thread, so its effects are complete on return. The busy flag
  // of UploadWorker is not involved.
  void pass() { worker_pass(app, root(), session, now); }

  std::vector<std::string> lines_except_drive() const {
    std::vector<std::string> out;
    for (auto& l : server.request_lines())
      if (!l.starts_with("PUT")) out.push_back(l);
    return out;
  }
  // Matches the full line, method included, so "PUT /drive/new" does not count requests to another
  // path.
  std::size_t count(const std::string& line) const {
    auto lines = server.request_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Completion removes the folder, so a folder still there means the job is still queued.
  bool folder_exists(const std::string& id) const { return fs::exists(root() / "pending" / id); }
};

// Reduces each announced job to status and percent, such as "finalizing 99", so that a whole run
// can be compared as one list.
std::vector<std::string> states(const std::vector<UploadJob>& jobs) {
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(std::string(status_text(j.status)) + " " + std::to_string(j.percent));
  return out;
}

}  // namespace

// The order of the calls is the contract: register the segment, report the stage, ask what is
// missing, get an address, send, finalize. The 1000 bytes fit in one chunk, and a freshly issued
// address is used without a status query, so there is exactly one PUT.
TEST(UploadProcessing, FullRunOfASegmentJob) {
  Queue q;
  auto job = q.queue(3u);
  ASSERT_TRUE(q.process(job.id));
  // 100 is shown when the bytes are over, then 99 while the service is being told, and 100 again
  // once the job is done.
  EXPECT_EQ(states(q.announced),
            (std::vector<std::string>{"uploading 0", "uploading 0", "uploading 100", "finalizing 99", "completed 100"}));
  EXPECT_EQ(q.server.request_lines(),
            (std::vector<std::string>{"POST " + kRegister, "POST " + kRec + "/stage", "GET " + kRec + "/verify-upload",
                                      "POST " + kRec + "/upload-session", "PUT /drive/new", "POST " + kRec + "/finalize"}));
  EXPECT_EQ(q.server.drive_bytes(), std::string(1000, 'r'));
  EXPECT_EQ(q.server.requests_to("POST", kRec + "/finalize").at(0).body,
            R"({"driveFileId":"drive-file-1","durationSeconds":300,"fileSizeBytes":1000})");
  EXPECT_FALSE(q.folder_exists(job.id));
  EXPECT_EQ(q.announced.back().drive_file_id, "drive-file-1");
}

// Which service calls announce a recording depends on three job fields. A segment index leads to
// register-segment, unless it is both registered and has an id; without an index the recording is
// created, unless it already has an id. The stage call is left out when the duration is zero.
TEST(UploadProcessing, RegistrationTable) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> segment_index;
    std::optional<std::string> recording_id;
    bool time_registered;
    std::uint64_t duration;
    std::size_t registers, creates, stages;
    // The id the registration must carry as sessionRecordingId. When empty, the key has to be
    // absent from the body altogether, not null.
    std::optional<std::string> session_recording_id;
  };
  // "Registered flag without id" registers again: the flag alone is not enough, because the later
  // calls need a recording id in their path.
  const std::vector<Case> cases = {
      {"first segment of a session", 0u, "rec-1", false, 300, 1, 0, 1, "rec-1"},
      {"later segment, registered under its own recording", 3u, "rec-1", false, 300, 1, 0, 1, "rec-1"},
      {"later segment of an older queue, without recording id", 3u, std::nullopt, false, 300, 1, 0, 1, std::nullopt},
      {"first segment, no session id", 0u, std::nullopt, false, 300, 1, 0, 1, std::nullopt},
      {"registered already", 3u, "rec-1", true, 300, 0, 0, 1, std::nullopt},
      {"registered flag without id", 3u, std::nullopt, true, 300, 1, 0, 1, std::nullopt},
      {"handed-over file", std::nullopt, std::nullopt, false, 300, 0, 1, 1, std::nullopt},
      {"handed-over file with id", std::nullopt, "rec-1", false, 300, 0, 0, 1, std::nullopt},
      {"zero duration", 3u, "rec-1", true, 0, 0, 0, 0, std::nullopt},
  };
  for (const auto& tc : cases) {
    Queue q;
    auto job = q.queue(tc.segment_index, [&](UploadJob& j) {
      j.recording_id = tc.recording_id;
      j.time_registered = tc.time_registered;
      j.duration_seconds = tc.duration;
    });
    auto r = q.process(job.id);
    ASSERT_TRUE(r) << tc.name << ": " << r.error();
    EXPECT_EQ(q.count("POST " + kRegister), tc.registers) << tc.name;
    EXPECT_EQ(q.count("POST " + kCreate), tc.creates) << tc.name;
    EXPECT_EQ(q.count("POST " + kRec + "/stage"), tc.stages) << tc.name;
    // The body can be read only when a registration was sent; at(0) would throw in the rows that
    // have none.
    if (tc.registers) {
      auto body = json::parse(q.server.requests_to("POST", kRegister).at(0).body);
      EXPECT_EQ(body.contains("sessionRecordingId"), tc.session_recording_id.has_value()) << tc.name;
      if (tc.session_recording_id) {
        EXPECT_EQ(body["sessionRecordingId"], *tc.session_recording_id) << tc.name;
      }
    }
    // "creating" is announced only by a job that has to create its recording; the others start
    // with "uploading".
    EXPECT_EQ(states(q.announced).front(), tc.creates ? "creating 0" : "uploading 0") << tc.name;
    EXPECT_FALSE(q.folder_exists(job.id)) << tc.name;
  }
}

// The verify answer decides what is left to do. It is advice, not a condition: when it fails or is
// not JSON, the job goes on as if both upload and finalize were needed.
TEST(UploadProcessing, VerifyTable) {
  const std::string verify = kRec + "/verify-upload";
  struct Case {
    std::string name;
    std::vector<Reply> answers;
    std::optional<std::string> job_drive_id;
    std::string error;  // empty: completes
    std::size_t puts, finalizes, refreshes;
  };
  // A missing needsFinalize counts as true, as the row with only needsUpload shows. The id for
  // finalize may come from the answer (d-7) or from the job (d-8); with neither, the job fails and
  // stays queued.
  const std::vector<Case> cases = {
      {"401, refresh, finalize only",
       {{401, ""}, {200, R"({"needsUpload":false,"needsFinalize":true,"driveFileId":"d-7"})"}}, std::nullopt, "", 0, 1, 1},
      {"finalize only without any id", {{200, R"({"needsUpload":false,"needsFinalize":true})"}}, std::nullopt,
       "Drive file id missing for finalize", 0, 0, 0},
      {"finalize only with the saved id", {{200, R"({"needsUpload":false})"}}, "d-8", "", 0, 1, 0},
      {"nothing missing", {{200, R"({"needsUpload":false,"needsFinalize":false})"}}, std::nullopt, "", 0, 0, 0},
      {"verify fails", {{500, "down"}}, std::nullopt, "", 1, 1, 0},
      {"verify is not json", {{200, "<html>"}}, std::nullopt, "", 1, 1, 0},
  };
  for (const auto& tc : cases) {
    Queue q;
    // These answers are given first. A row with 401 uses two of them, one before and one after the
    // token refresh.
    q.server.script("GET", verify, tc.answers);
    auto job = q.queue(3u, [&](UploadJob& j) { j.drive_file_id = tc.job_drive_id; });
    auto r = q.process(job.id);
    EXPECT_EQ(r ? std::string() : r.error(), tc.error) << tc.name;
    EXPECT_EQ(q.count("PUT /drive/new"), tc.puts) << tc.name;
    EXPECT_EQ(q.count("POST " + kRec + "/finalize"), tc.finalizes) << tc.name;
    EXPECT_EQ(q.count("POST " + kRefresh), tc.refreshes) << tc.name;
    // The folder outlives the run exactly when an error is expected.
    EXPECT_EQ(q.folder_exists(job.id), !tc.error.empty()) << tc.name;
    EXPECT_EQ(q.app->events_named("session://tokens-refreshed").size(), tc.refreshes) << tc.name;
  }
  // The refreshed token is used for the second verify and kept in the shared session.
  Queue q;
  // A separate run, because the loop counts the refreshes but does not look at which token the
  // repeated call carried.
  q.server.script("GET", verify, {{401, ""}, {200, R"({"needsUpload":false,"needsFinalize":false})"}});
  ASSERT_TRUE(q.process(q.queue(3u).id));
  EXPECT_EQ(q.server.requests_to("GET", verify).at(1).header("Authorization"), "Bearer access-2");
  EXPECT_EQ(q.session->get()->access_token, "access-2");
}

// A saved upload address is used again for up to one hour, the limit included. An age of 3,600,000
// ms still passes and 3,600,001 does not. A time that cannot be read counts as too old, while a
// missing or future time counts as fresh.
TEST(UploadProcessing, UploadAddressAgeTable) {
  struct Case {
    std::string name;
    std::optional<std::string> created_at;
    bool new_address;
  };
  const std::vector<Case> cases = {
      {"exactly one hour old", std::to_string(kT - 3'600'000), false},
      {"one millisecond older", std::to_string(kT - 3'600'001), true},
      {"from the future", std::to_string(kT + 10), false},
      {"not a number", "abc", true},
      {"no time", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    Queue q;
    // Serves the old address as well, with its own file id. Both addresses share one set of kept
    // bytes in the server, which works because a row sends to just one of them.
    q.server.drive_endpoint("/drive/old", "drive-old");
    auto job = q.queue(3u, [&](UploadJob& j) {
      j.upload_url = q.server.base() + "/drive/old";
      j.upload_url_created_at = tc.created_at;
    });
    ASSERT_TRUE(q.process(job.id)) << tc.name;
    EXPECT_EQ(q.count("POST " + kRec + "/upload-session"), tc.new_address ? 1u : 0u) << tc.name;
    EXPECT_EQ(q.count("PUT /drive/new"), tc.new_address ? 1u : 0u) << tc.name;
    // A reused address: the status query, then the one chunk.
    EXPECT_EQ(q.count("PUT /drive/old"), tc.new_address ? 0u : 2u) << tc.name;
  }
}

// The transfer and the finalize call fail separately. Once Drive has returned an id, a failed
// finalize must not cost a second transfer, even if the service still claims that the upload is
// needed.
TEST(UploadProcessing, FinalizeFailureAfterTheTransferIsResumedWithoutResending) {
  struct Case {
    std::string name;
    std::string second_verify;
  };
  const std::vector<Case> cases = {
      {"verify asks for the upload again", R"({"needsUpload":true,"needsFinalize":true})"},
      {"verify asks for finalize only", R"({"needsUpload":false,"needsFinalize":true})"},
  };
  for (const auto& tc : cases) {
    Queue q;
    // One scripted failure; the second run finds the script empty and gets the accepting handler.
    q.server.script("POST", kRec + "/finalize", {Reply{500, R"({"error":"finalize is down"})"}});
    // 6,000,000 bytes make two chunks, so a repeated transfer would show as more than one extra
    // PUT.
    auto job = q.queue(3u, {}, 6'000'000);
    auto first = q.process(job.id);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "finalize is down");
    // The state a second run depends on: the Drive id and the full byte count let it skip the
    // transfer, the flag and the recording id let it skip the registration.
    auto saved = load_job(q.root(), job.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->drive_file_id, "drive-file-1");
    EXPECT_EQ(saved->bytes_uploaded, 6'000'000u);
    EXPECT_TRUE(saved->time_registered);
    EXPECT_EQ(saved->recording_id, "rec-1");

    // Drops the first run's requests, so the zero counts below speak of the second run only.
    q.server.clear_requests();
    q.server.script("GET", kRec + "/verify-upload", {Reply{200, tc.second_verify}});
    ASSERT_TRUE(q.process(job.id)) << tc.name;
    EXPECT_EQ(q.count("PUT /drive/new"), 0u) << tc.name;
    EXPECT_EQ(q.count("POST " + kRegister), 0u) << tc.name;
    EXPECT_EQ(q.count("POST " + kRec + "/upload-session"), 0u) << tc.name;
    EXPECT_EQ(q.server.requests_to("POST", kRec + "/finalize").at(0).body,
              R"({"driveFileId":"drive-file-1","durationSeconds":300,"fileSizeBytes":6000000})");
    EXPECT_EQ(q.server.drive_bytes().size(), 6'000'000u) << tc.name;
    EXPECT_FALSE(q.folder_exists(job.id));
  }
}

// A saved address may hold more or fewer bytes than the job believes, so a reused one is queried
// before the first chunk. If Drive reports completion, the id goes straight to finalize and no
// byte is sent.
TEST(UploadProcessing, ReusedAddressAsksDriveWhereTheUploadStands) {
  constexpr std::uint64_t kSize = 12'000'000;
  const std::string query = "bytes */12000000";
  struct Case {
    std::string name;
    std::vector<Reply> answers;  // to the status query, then to the chunks
    std::vector<std::string> ranges;
    std::string drive_id;  // finalized with; empty when the run does not complete
    // The job's failure count after the pass, and equally the number of failure events. An expired
    // address adds to neither.
    std::size_t attempts;
    bool address_kept;
  };
  // With 7340032 bytes kept, the remaining 4,659,968 fit into one chunk, so one more request ends
  // the upload. With nothing kept, the usual three chunks follow.
  const std::vector<Case> cases = {
      {"part kept",
       {kept(7340032), {200, R"({"id":"d-old"})"}},
       {query, "bytes 7340032-11999999/12000000"},
       "d-old",
       0,
       true},
      {"nothing kept",
       {kept(0), kept(5242880), kept(10485760), {200, R"({"id":"d-old"})"}},
       {query, "bytes 0-5242879/12000000", "bytes 5242880-10485759/12000000", "bytes 10485760-11999999/12000000"},
       "d-old",
       0,
       true},
      {"complete (200)", {{200, R"({"id":"d-done"})"}}, {query}, "d-done", 0, true},
      {"complete (201)", {{201, R"({"id":"d-done"})"}}, {query}, "d-done", 0, true},
      // The expired-address rule: dropped, not counted, a new address next time.
      {"address gone (404)", {{404, ""}}, {query}, "", 0, false},
      {"address expired (410)", {{410, ""}}, {query}, "", 0, false},
      {"Drive fails", {{500, "busy"}}, {query}, "", 1, true},
  };
  for (const auto& tc : cases) {
    Queue q;
    // The address is one minute old, well inside the hour, so it is reused and not replaced before
    // the query.
    auto job = q.queue(3u, [&](UploadJob& j) {
      j.upload_url = q.server.base() + "/drive/old";
      j.upload_url_created_at = std::to_string(kT - 60'000);
    }, kSize);
    q.server.script("PUT", "/drive/old", tc.answers);
    q.pass();
    std::vector<std::string> ranges;
    for (const auto& r : q.server.requests_to("PUT", "/drive/old")) ranges.push_back(r.header("Content-Range"));
    EXPECT_EQ(ranges, tc.ranges) << tc.name;
    // After a 404 or 410 the address is dropped, but the same pass does not ask for another.
    EXPECT_EQ(q.count("PUT /drive/new"), 0u) << tc.name;
    EXPECT_EQ(q.count("POST " + kRec + "/upload-session"), 0u) << tc.name;
    if (!tc.drive_id.empty()) {
      EXPECT_EQ(q.server.requests_to("POST", kRec + "/finalize").at(0).body,
                R"({"driveFileId":")" + tc.drive_id + R"(","durationSeconds":300,"fileSizeBytes":12000000})")
          << tc.name;
      EXPECT_FALSE(q.folder_exists(job.id)) << tc.name;
      // A completed job has no file left to load, so the checks below are for the rows that stay
      // queued.
      continue;
    }
    auto saved = load_job(q.root(), job.id);
    ASSERT_TRUE(saved) << tc.name;
    EXPECT_EQ(saved->attempts, tc.attempts) << tc.name;
    EXPECT_EQ(saved->upload_url.has_value(), tc.address_kept) << tc.name;
    EXPECT_EQ(q.app->events_named("upload://failed").size(), tc.attempts) << tc.name;
  }
}

// Follows one transfer through two breaks to the end and measures its cost. After a break the job
// must continue from Drive's kept position, so what is sent again is limited to the part of the
// chunk in flight that Drive dropped.
TEST(UploadProcessing, InterruptedTransferResumesFromWhatDriveKept) {
  constexpr std::uint64_t kSize = 12'000'000;
  Queue q;
  auto job = q.queue(3u, {}, kSize);
  // Bytes that vary with their position, so a piece joined at the wrong offset makes the final
  // comparison fail.
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  // Overwrites the queued recording in place with the same number of bytes, so the size recorded
  // in the job stays true.
  std::ofstream(job.local_path, std::ios::binary | std::ios::trunc) << bytes;

  // The connection breaks 3,000,000 bytes into the second chunk, and at the next
  // attempt 1,000,000 bytes after where Drive's kept bytes ended. Drive keeps whole
  // 256 KiB units of what arrived.
  const std::uint64_t breaks[] = {5'242'880 + 3'000'000, 8'126'464 + 1'000'000};
  // The first break is at byte 8,242,880, where 31 whole units of 262,144 have arrived: 8,126,464.
  // The second is at 9,126,464, which leaves 34 units: 8,912,896.
  const std::uint64_t kept_after[] = {8'126'464, 8'912'896};
  std::vector<std::uint64_t> resent;
  std::uint64_t received = 0, kept_before = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Applies to one chunk and then clears itself, so it is set anew for each attempt.
    q.server.drive_break_at(breaks[attempt]);
    q.pass();
    auto saved = load_job(q.root(), job.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->last_error, "Drive upload failed (503 Service Unavailable): connection lost");
    EXPECT_EQ(q.server.drive_bytes().size(), kept_after[attempt]);
    // Bytes sent in this attempt that Drive did not keep: re-sent next time.
    const std::uint64_t sent = q.server.drive_bytes_received() - received;
    // Sent minus newly kept. In the first attempt two chunks make 10,485,760 bytes sent, of which
    // 8,126,464 are kept, so 2,359,296 must go again.
    resent.push_back(sent - (kept_after[attempt] - kept_before));
    received = q.server.drive_bytes_received();
    kept_before = kept_after[attempt];
    // Moves the clock to the moment the job is due; without this the next pass would leave it
    // alone.
    q.clock = std::stoull(*saved->next_retry_at);
  }
  q.pass();
  EXPECT_EQ(q.app->events_named("upload://completed").size(), 1u);
  EXPECT_FALSE(q.folder_exists(job.id));
  EXPECT_TRUE(q.server.drive_bytes() == bytes);
  EXPECT_EQ(q.count("POST " + kRec + "/finalize"), 1u);
  // The file's own size is taken off what the endpoint was sent, which leaves the repeated bytes:
  // 2,359,296 + 3,087,104 = 5,446,400.
  const std::uint64_t total_resent = q.server.drive_bytes_received() - kSize;
  std::printf("[ figures  ] bytes re-sent per interruption: %llu, %llu (chunk %llu); in all %llu of %llu\n",
              static_cast<unsigned long long>(resent[0]), static_cast<unsigned long long>(resent[1]),
              static_cast<unsigned long long>(kChunkSize), static_cast<unsigned long long>(total_resent),
              static_cast<unsigned long long>(kSize));
  // What was in flight and not kept, nothing more.
  EXPECT_EQ(resent, (std::vector<std::uint64_t>{5'242'880 - 2'883'584, 3'873'536 - 786'432}));
  EXPECT_EQ(total_resent, resent[0] + resent[1]);
  for (auto r : resent) EXPECT_LE(r, kChunkSize);
  // Each new attempt asked Drive first.
  EXPECT_EQ(q.server.requests_to("PUT", "/drive/new").size(), 2u + 2u + 2u);
}

// The caller's copy of the job may be older than the file. Here the file gains a last_error after
// the copy was taken, and the registration must add its result to the file's version and not write
// the old copy over it.
TEST(UploadProcessing, RegisterSegmentTimeKeepsChangesSavedMeanwhile) {
  Queue q;
  auto job = q.queue(0u, [](UploadJob& j) { j.recording_id = "session-rec"; });
  auto changed = job;
  changed.last_error = "saved meanwhile";
  ASSERT_TRUE(save_job(q.root(), changed));
  // Passes the older copy on purpose. The recording id changes from "session-rec", which is sent
  // as the session's id, to the "rec-1" of the answer.
  auto r = try_register_segment_time(*q.session->get(), q.root(), job, 0, job.recording_id, q.app, q.session);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->recording_id, "rec-1");
  EXPECT_TRUE(r->job.time_registered);
  EXPECT_EQ(r->job.last_error, "saved meanwhile");
  EXPECT_EQ(*load_job(q.root(), job.id), r->job);
  EXPECT_EQ(json::parse(q.server.requests_to("POST", kRegister).at(0).body)["sessionRecordingId"], "session-rec");
}

// --- Worker passes -------------------------------------------------------------------

TEST(UploadWorkerPass, RetryScheduleAndTheFiveAttemptStop) {
  // Each failed pass sets the next retry time from the clock of that pass. The fifth failure
  // leaves no retry time, and from then on only a manual retry brings the job back.
  Queue q;
  q.server.on("POST", kCreate, [](const httplib::Request&) { return Reply{500, R"({"error":"boom"})"}; });
  auto job = q.queue(std::nullopt);
  // The waits after failures one to four. The second failure, for example, makes the job due
  // 30,000 ms after that pass.
  const std::uint64_t delays[] = {5'000, 30'000, 120'000, 600'000};
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    // Each round looks for exactly one failure event, so those of earlier rounds must be gone.
    q.app->clear_events();
    q.pass();
    auto saved = *load_job(q.root(), job.id);
    EXPECT_EQ(saved.status, JobStatus::Failed);
    EXPECT_EQ(saved.attempts, attempt);
    EXPECT_EQ(saved.last_error, "boom");
    if (attempt <= 4) {
      const std::uint64_t due = q.clock + delays[attempt - 1];
      EXPECT_EQ(saved.next_retry_at, std::to_string(due));
      auto failed = q.app->events_named("upload://failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].payload, (json{{"error", "boom"}, {"jobId", job.id}}));
      // The last progress event has to equal the saved file, so the page and the disk agree on
      // attempts and retry time.
      EXPECT_EQ(q.app->events_named("upload://progress").back().payload, json::parse(saved.to_compact()));
      // Not due one millisecond early.
      q.clock = due - 1;
      // Counting requests before and after shows that an early pass does not even contact the
      // service.
      const auto before = q.server.requests().size();
      q.pass();
      EXPECT_EQ(q.server.requests().size(), before);
      q.clock = due;
    } else {
      EXPECT_FALSE(saved.next_retry_at.has_value());
    }
  }
  // Stopped: no more attempts, not counted as pending.
  q.clock += 100'000'000;
  // The clock is now far beyond the longest wait, so the pass leaves the job alone because it is
  // stopped, not because it is early.
  const auto before = q.server.requests().size();
  q.pass();
  EXPECT_EQ(q.server.requests().size(), before);
  EXPECT_EQ(pending_count(q.root(), std::nullopt), 0u);

  // A worker without a thread only collects its wake-ups, which makes them countable and leaves
  // the job untouched until the test runs a pass.
  auto worker = UploadWorker::without_thread();
  auto retried = retry_job(q.root(), job.id, worker);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->attempts, 0u);
  EXPECT_EQ(retried->status, JobStatus::Pending);
  EXPECT_FALSE(retried->last_error || retried->next_retry_at);
  EXPECT_EQ(worker.queued_wakes(), 1u);
  EXPECT_EQ(pending_count(q.root(), std::nullopt), 1u);
  // The service still refuses, so the sign of a new attempt is that requests are made again, not
  // that the job completes.
  q.pass();
  EXPECT_GT(q.server.requests().size(), before);
}

// Pending jobs are due at once, ready ones wait for the user, and failed ones are due from their
// retry time on if fewer than five attempts were made. A job found as uploading has lost its
// process and is taken up again.
TEST(UploadWorkerPass, DueJobSelection) {
  struct Case {
    std::string name;
    JobStatus status;
    std::uint32_t attempts;
    std::optional<std::string> next_retry_at;
    bool processed;
  };
  // A retry time that cannot be read makes the job due and does not block it for good. A leading
  // plus still reads as a number, so that row has to wait its one millisecond.
  const std::vector<Case> cases = {
      {"pending", JobStatus::Pending, 0, std::nullopt, true},
      {"ready", JobStatus::Ready, 0, std::nullopt, false},
      {"failed, due", JobStatus::Failed, 2, std::to_string(kT), true},
      {"failed, not due", JobStatus::Failed, 2, std::to_string(kT + 1), false},
      {"failed, retry time not a number", JobStatus::Failed, 2, "abc", true},
      {"failed, retry time with plus", JobStatus::Failed, 2, "+" + std::to_string(kT + 1), false},
      {"failed, empty retry time", JobStatus::Failed, 2, "", true},
      {"failed five times", JobStatus::Failed, 5, std::nullopt, false},
      {"left uploading by a crash", JobStatus::Uploading, 0, std::nullopt, true},
  };
  for (const auto& tc : cases) {
    Queue q;
    // No segment index: the pass registers segments even when they are not due, and that request
    // would spoil the check that a skipped job sends nothing.
    auto job = q.queue(std::nullopt, [&](UploadJob& j) {
      j.status = tc.status;
      j.attempts = tc.attempts;
      j.next_retry_at = tc.next_retry_at;
    });
    q.pass();
    EXPECT_EQ(q.app->events_named("upload://completed").size(), tc.processed ? 1u : 0u) << tc.name;
    EXPECT_EQ(q.server.requests().empty(), !tc.processed) << tc.name;
    if (tc.processed) {
      EXPECT_EQ(q.app->events_named("upload://completed")[0].payload, job.id) << tc.name;
    }
  }
}

// Two jobs are waiting, yet one message is expected: the missing session is a condition of the
// pass, not a failure of each job. Neither job is changed, and both still count as pending.
TEST(UploadWorkerPass, NoSessionIsReportedOncePerPass) {
  Queue q;
  q.queue(std::nullopt);
  q.queue(3u);
  q.session->clear();
  q.pass();
  auto errors = q.app->events_named("upload://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Sign in to upload recordings.");
  EXPECT_TRUE(q.server.requests().empty());
  EXPECT_EQ(pending_count(q.root(), std::nullopt), 2u);
}

// An expired address says nothing about the recording, so it must not use up one of the five
// attempts. Both the address and its time are cleared, and the next pass will ask for a new one.
TEST(UploadWorkerPass, ExpiredAddressIsDroppedWithoutCountingAnAttempt) {
  Queue q;
  // Replaces the accepting Drive endpoint from the fixture, so the first chunk meets the 410.
  q.server.on("PUT", "/drive/new", [](const httplib::Request&) { return Reply{410, ""}; });
  auto job = q.queue(3u);
  q.pass();
  auto saved = *load_job(q.root(), job.id);
  EXPECT_EQ(saved.attempts, 0u);
  EXPECT_FALSE(saved.upload_url || saved.upload_url_created_at);
  EXPECT_TRUE(q.app->events_named("upload://failed").empty());
  EXPECT_EQ(json::parse(saved.to_compact()), q.app->events_named("upload://progress").back().payload);
}

// The failure cannot be saved when the job file has become unreadable, but it must still be
// reported, with the id the pass already holds.
TEST(UploadWorkerPass, FailureOfAJobWhoseFileCannotBeReadAnyMore) {
  Queue q;
  auto job = q.queue(std::nullopt);
  const auto file = job_file_path(q.root(), job.id);
  // Breaks the file while the worker waits for this answer, that is, after the job was loaded and
  // before its failure is written. The path is captured by value, as the handler is stored in the
  // server.
  q.server.on("POST", kCreate, [file](const httplib::Request&) {
    std::ofstream(file) << "{broken";
    return Reply{500, R"({"error":"boom"})"};
  });
  q.pass();
  auto failed = q.app->events_named("upload://failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, (json{{"error", "boom"}, {"jobId", job.id}}));
  // The recording stays where it is.
  EXPECT_TRUE(fs::exists(fs::path(job.local_path)));
}

// Segments are registered before due jobs are picked, so the service learns of a recording even
// while its upload waits for the user. This happens quietly: one request, the flag saved, no
// event.
TEST(UploadWorkerPass, PrePassRegistersSegmentsEvenWhenNotDue) {
  Queue q;
  auto job = q.queue(0u, [](UploadJob& j) {
    j.status = JobStatus::Ready;
    j.recording_id = "session-rec";
  });
  q.pass();
  EXPECT_EQ(q.server.request_lines(), std::vector<std::string>{"POST " + kRegister});
  EXPECT_TRUE(load_job(q.root(), job.id)->time_registered);
  EXPECT_TRUE(q.app->events().empty());
}

// The auto-upload flag decides two things at once: the first status, and whether the worker is
// woken. A ready job still counts as pending work, though a pass does not upload it.
TEST(UploadWorkerPass, AutoUploadOffQueuesReadyJobs) {
  Queue q;
  auto worker = UploadWorker::without_thread();
  const auto source = q.tmp / "korvelle-x-001.mp4";
  std::ofstream(source) << "seg";
  auto ready = enqueue_segment(q.root(), source, 5, "", "", std::nullopt, std::nullopt, 1u, false, worker);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, JobStatus::Ready);
  EXPECT_EQ(load_job(q.root(), ready->id)->status, JobStatus::Ready);
  EXPECT_EQ(worker.queued_wakes(), 0u);
  EXPECT_EQ(pending_count(q.root(), std::nullopt), 1u);
  q.pass();
  EXPECT_TRUE(q.app->events_named("upload://completed").empty());

  // Written again because the first call moved the file into the queue.
  std::ofstream(source) << "seg";
  auto pending = enqueue_segment(q.root(), source, 5, "", "", std::nullopt, std::nullopt, 2u, true, worker);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, JobStatus::Pending);
  EXPECT_EQ(worker.queued_wakes(), 1u);
}

TEST(UploadWorkerPass, SegmentQueuedWithAutoUploadOffIsNeverDue) {
  // A worker pass may come at any moment; here one comes at every flush of a job file
  // while the segment is being queued. None of them may find the job due.
  Queue q;
  const auto source = q.tmp / "korvelle-x-003.mp4";
  std::ofstream(source) << std::string(2000, 's');
  int passes = 0;
  // Starts as a failure, so the test stops at its assertion if the assignment below does not take
  // place.
  Result<UploadJob> job = fail("not queued");
  {
    // Runs a pass inside each flush and then does the real one, whose result must be returned for
    // queueing to go on. The enclosing braces end this before the final pass, which runs without
    // interference.
    FsyncSeam pass_meanwhile([&](int fd) {
      q.pass();
      ++passes;
      return FsyncSeam::real_fsync(fd);
    });
    job = enqueue_segment(q.root(), source, 5, "", "", std::nullopt, std::nullopt, 3u, false,
                          UploadWorker::without_thread());
  }
  ASSERT_TRUE(job) << job.error();
  // Without at least one pass during queueing, the checks below would prove nothing about the
  // moments in between.
  EXPECT_GE(passes, 1);
  q.pass();
  EXPECT_TRUE(q.server.requests_to("PUT", "/drive/new").empty());
  EXPECT_TRUE(q.app->events_named("upload://completed").empty());
  auto saved = load_job(q.root(), job->id);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->status, JobStatus::Ready);
  // The passes in between must not have moved or shortened the recording: all 2000 bytes are in
  // the queue.
  EXPECT_EQ(fs::file_size(saved->local_path), 2000u);
}

// The application may be waiting for uploads to end before it closes, so it is told after each job
// as well as at the end. Two jobs and one pass make three reports.
TEST(UploadWorkerPass, EndOfWorkIsReportedToTheApplication) {
  Queue q;
  std::atomic<int> reports{0};
  q.app->on_background_work_ended([&] { ++reports; });
  q.queue(3u);
  q.queue(4u);
  ASSERT_TRUE(UploadWorker::without_thread().run_pass(q.app, q.root(), q.session, q.now));
  EXPECT_EQ(q.app->events_named("upload://completed").size(), 2u);
  EXPECT_EQ(reports, 3);  // after each finished job and at the end of the pass
}

// Holds the first pass inside a service request and starts another meanwhile. The second must
// return false at once and not wait, or this test would hang, since the release comes after it.
TEST(UploadWorkerPass, BusyFlagRefusesASecondPass) {
  Queue q;
  std::promise<void> entered, release;
  // Shared, so that the handler can wait on it without using it up.
  auto released = release.get_future().share();
  q.server.on("POST", kCreate, [&](const httplib::Request&) {
    // A promise can be set once. That is enough here, because the single job creates its recording
    // once and the second pass is turned away.
    entered.set_value();
    released.wait();
    return Reply{200, R"({"recording":{"id":"rec-1"}})"};
  });
  q.queue(std::nullopt);
  auto worker = UploadWorker::without_thread();
  auto first = std::async(std::launch::async, [&] { return worker.run_pass(q.app, q.root(), q.session, q.now); });
  // Waits until the first pass is certainly inside its request; checking the flag earlier would be
  // a race.
  entered.get_future().wait();
  EXPECT_TRUE(worker.busy());
  EXPECT_FALSE(worker.run_pass(q.app, q.root(), q.session, q.now));
  // Has to come before first.get(), which waits for the pass that this lets go.
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(worker.busy());
  EXPECT_EQ(q.app->events_named("upload://completed").size(), 1u);
}

// The one test with a real worker thread. The job is queued first, then a wake-up must lead to a
// pass. The thread uses its own clock, and the test waits for the event and not for a fixed time;
// the 60 seconds are just the limit.
TEST(UploadWorkerThread, WakeUpStartsAPass) {
  Queue q;
  auto job = q.queue(3u);
  auto worker = UploadWorker::start(q.app, q.root(), q.session);
  worker.wake();
  ASSERT_TRUE(q.app->wait_for_events("upload://completed", 1, std::chrono::seconds(60)));
  EXPECT_EQ(q.app->events_named("upload://completed")[0].payload, job.id);
  EXPECT_FALSE(q.folder_exists(job.id));
}

// --- Commands --------------------------------------------------------------------------

namespace {

// Puts the command layer on top of the queue. The order of the members matters: the worker and the
// TMPDIR setting come after q, whose temporary folder the setting names.
struct Commands {
  Queue q;
  UploadWorker worker = UploadWorker::without_thread();
  // Recordings are made in a folder of the test's own.
  korvelle::testing::ScopedEnv tmpdir{"TMPDIR", q.tmp.path().c_str()};

  // By the time this body runs, TMPDIR is already set, so a recordings folder asked for after the
  // release comes from the test's folder. The destructor's release also runs before the members,
  // and with them the temporary folder, go away.
  Commands() {
    q.app->state().manage(std::make_shared<AppUploadState>(AppUploadState{worker, q.root(), q.session}));
    recorder::release_recordings_folder();
  }
  ~Commands() { recorder::release_recordings_folder(); }

  // A file where the recorder puts its recordings.
  fs::path recording(const std::string& name, const std::string& bytes) {
    const auto path = recorder::recordings_folder() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Sends the arguments as JSON text, the way a page call arrives. The answer is written into a
  // local variable, so the command has to answer before dispatch_command returns.
  CommandOutcome call(const std::string& name, const json& args = json::object()) {
    CommandOutcome out;
    EXPECT_TRUE(dispatch_command(q.app, name, args.dump(), [&](CommandOutcome o) { out = std::move(o); }));
    return out;
  }
};

}  // namespace

// Follows jobs through the commands in one long sequence. The counts build on each other, so a
// step added or removed in the middle shifts the numbers after it.
TEST(UploadCommands, QueueListStartAndRetry) {
  Commands c;
  const auto source = c.recording("korvelle-7-000.mp4", "recorded");
  auto queued = c.call("enqueue_upload_job", {{"path", source.string()}, {"durationSeconds", 61},
                                              {"startedAt", "2025-03-04T09:05:00"}, {"endedAt", "2025-03-04T09:06:01"},
                                              {"shiftId", "shift-1"}, {"recordingId", nullptr}});
  ASSERT_TRUE(queued.ok) << queued.error();
  EXPECT_EQ(queued.value["status"], "pending");
  // A file handed over by the page has no segment index, so the worker will create a recording for
  // it and not register a segment.
  EXPECT_TRUE(queued.value["segmentIndex"].is_null());
  EXPECT_EQ(queued.value["label"], "2025-03-04 · 09:05–09:06 · 61s");
  EXPECT_EQ(c.worker.queued_wakes(), 1u);

  // The path is missing from the arguments; the error has to name it, so the caller can see what
  // was left out.
  auto bad = c.call("enqueue_upload_job", {{"durationSeconds", 1}, {"startedAt", ""}, {"endedAt", ""}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("path"), std::string::npos);

  // Three ready jobs behind the pending one.
  std::vector<std::string> ready;
  for (int i = 0; i < 3; ++i)
    ready.push_back(c.q.queue(static_cast<std::uint32_t>(i), [](UploadJob& j) { j.status = JobStatus::Ready; }).id);

  auto listed = c.call("list_upload_jobs");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 4u);
  EXPECT_EQ(listed.value[0]["id"], queued.value["id"]);
  // One pending job and three ready ones: ready jobs count although they wait for the user.
  EXPECT_EQ(c.call("pending_upload_count").value, 4);

  const std::string pending_id = queued.value["id"];
  const std::string before = fs::exists(job_file_path(c.q.root(), pending_id)) ? load_job(c.q.root(), pending_id)->to_pretty() : "";
  auto refused = c.call("start_upload_job_cmd", {{"jobId", pending_id}});
  EXPECT_EQ(refused.error(), "Only ready chunks can be uploaded manually.");
  // A refused start must leave the job file exactly as it was.
  EXPECT_EQ(load_job(c.q.root(), pending_id)->to_pretty(), before);

  auto started = c.call("start_upload_job_cmd", {{"jobId", ready[0]}});
  ASSERT_TRUE(started.ok) << started.error();
  EXPECT_EQ(started.value["status"], "pending");
  // One of the three was started by hand just above, so two remain. Repeating the call finds none
  // and returns 0, which is not an error.
  EXPECT_EQ(c.call("start_all_ready_uploads_cmd").value, 2);
  for (auto& id : ready) EXPECT_EQ(load_job(c.q.root(), id)->status, JobStatus::Pending);
  EXPECT_EQ(c.call("start_all_ready_uploads_cmd").value, 0);

  auto failed = c.q.queue(std::nullopt, [](UploadJob& j) {
    j.status = JobStatus::Failed;
    j.attempts = 5;
    j.last_error = "boom";
  });
  EXPECT_EQ(c.call("start_upload_job_cmd", {{"jobId", failed.id}}).error(), "Only ready chunks can be uploaded manually.");
  // Still 4: a job that has failed five times is stopped and not counted until a retry puts it
  // back.
  EXPECT_EQ(c.call("pending_upload_count").value, 4);
  auto retried = c.call("retry_upload_job", {{"jobId", failed.id}});
  ASSERT_TRUE(retried.ok);
  EXPECT_EQ(retried.value["attempts"], 0);
  EXPECT_EQ(retried.value["status"], "pending");
  EXPECT_TRUE(retried.value["lastError"].is_null());
  EXPECT_EQ(c.call("pending_upload_count").value, 5);

  // A well-formed id without a folder gives the file system's error. The id with ".." is refused
  // by its form, before it can become part of a path.
  EXPECT_EQ(c.call("retry_upload_job", {{"jobId", "no-such-job"}}).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(c.call("retry_upload_job", {{"jobId", "../x"}}).error(), "Invalid upload job id.");

  // The queued page file reaches Drive on the next pass.
  c.q.pass();
  // The handed-over file, the three started jobs and the retried one.
  EXPECT_EQ(c.q.app->events_named("upload://completed").size(), 5u);
  EXPECT_EQ(c.call("pending_upload_count").value, 0);
}

// The commands show and act on the signed-in account's uploads only; other accounts'
// are counted, never listed or started.
TEST(UploadCommands, AnotherAccountsUploadsAreCountedNeverShown) {
  // The fourth session value is the user id. It is written into the job when it is queued and
  // compared with the signed-in user by each command afterwards.
  Commands c;
  c.q.session->set({c.q.server.base(), "access-dana", "refresh-dana", "dana"});
  const auto source = c.recording("korvelle-8-000.mp4", "recorded");
  auto queued = c.call("enqueue_upload_job", {{"path", source.string()}, {"durationSeconds", 61},
                                              {"startedAt", "2025-03-04T09:05:00"}, {"endedAt", "2025-03-04T09:06:01"}});
  ASSERT_TRUE(queued.ok) << queued.error();
  EXPECT_EQ(queued.value["ownerUserId"], "dana");
  const std::string id = queued.value["id"];
  // Makes the job ready, so that the other account's start commands would have something to start
  // if ownership were not checked.
  ASSERT_TRUE(save_job(c.q.root(), [&] {
    auto j = *load_job(c.q.root(), id);
    j.status = JobStatus::Ready;
    return j;
  }()));

  c.q.session->clear();
  c.q.session->set({c.q.server.base(), "access-erin", "refresh-erin", "erin"});
  EXPECT_EQ(c.call("list_upload_jobs").value, json::array());
  EXPECT_EQ(c.call("pending_upload_count").value, 0);
  EXPECT_EQ(c.call("other_accounts_upload_count").value, 1);
  // Named by its id, the job is refused with an ownership error; in the list and in "start all" it
  // is simply passed over.
  EXPECT_EQ(c.call("start_upload_job_cmd", {{"jobId", id}}).error(), "This recording belongs to another account.");
  EXPECT_EQ(c.call("retry_upload_job", {{"jobId", id}}).error(), "This recording belongs to another account.");
  EXPECT_EQ(c.call("start_all_ready_uploads_cmd").value, 0);
  EXPECT_EQ(load_job(c.q.root(), id)->status, JobStatus::Ready);

  // With the first account back, the same job is listed and can be started, so nothing was lost in
  // between.
  c.q.session->clear();
  c.q.session->set({c.q.server.base(), "access-dana", "refresh-dana", "dana"});
  EXPECT_EQ(c.call("list_upload_jobs").value.size(), 1u);
  EXPECT_EQ(c.call("other_accounts_upload_count").value, 0);
  EXPECT_EQ(c.call("start_all_ready_uploads_cmd").value, 1);
}

// Queueing moves the file, so accepting the wrong path would both upload a private file and take
// it away from its place. The rows put acceptable names on things that are not the recorder's own
// files.
TEST(UploadCommands, QueuesOnlyRecordingsKorvelleMade) {
  Commands c;
  const fs::path folder = recorder::recordings_folder();
  const fs::path home = c.q.tmp / "home";
  fs::create_directories(home);
  const auto private_file = home / "id_ed25519";
  std::ofstream(private_file) << "PRIVATE KEY";
  fs::create_symlink(private_file, folder / "korvelle-1-000.mp4");
  // A hard link is an ordinary file by type and location; the name and the folder do not give it
  // away.
  fs::create_hard_link(private_file, folder / "korvelle-2-000.mp4");
  fs::create_directory(folder / "korvelle-3-000.mp4");
  const auto own = c.recording("korvelle-4-000.mp4", "recorded");
  const auto foreign = c.recording("korvelle-5-000.mp4", "recorded by someone else");
  // Changing the owner works only with root rights, so the row for another user's file is added
  // just when this succeeded.
  const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;  // as root: another user's file

  const std::string refused = "Only recordings made by Korvelle can be queued for upload.";
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a file in the home folder", private_file, refused},
      {"a link to it in the recordings folder", folder / "korvelle-1-000.mp4", refused},
      {"a hard link to it there", folder / "korvelle-2-000.mp4", refused},
      {"a folder", folder / "korvelle-3-000.mp4", refused},
      {"climbing out of the folder", folder / ".." / "home" / "id_ed25519", refused},
      {"a relative path", "korvelle-4-000.mp4", refused},
      {"a missing file", folder / "korvelle-9-000.mp4",
       "Unable to queue recording: No such file or directory (os error 2)"},
  };
  if (can_chown) cases.push_back({"another user's file", foreign, refused});
  for (const auto& tc : cases) {
    auto out = c.call("enqueue_upload_job", {{"path", tc.path.string()}, {"durationSeconds", 5},
                                             {"startedAt", "2025-03-04T09:05:00"}, {"endedAt", "2025-03-04T09:05:05"}});
    EXPECT_EQ(out.error(), tc.error) << tc.name;
  }
  // The refusals must leave no trace: no job, no wake-up, the private file's content in place and
  // the link still a link.
  EXPECT_TRUE(list_jobs(c.q.root())->empty());
  EXPECT_EQ(c.worker.queued_wakes(), 0u);
  std::ifstream key(private_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "PRIVATE KEY");
  EXPECT_TRUE(fs::is_symlink(folder / "korvelle-1-000.mp4"));

  auto queued = c.call("enqueue_upload_job", {{"path", own.string()}, {"durationSeconds", 5},
                                              {"startedAt", "2025-03-04T09:05:00"}, {"endedAt", "2025-03-04T09:05:05"}});
  ASSERT_TRUE(queued.ok) << queued.error();
  // The positive case: with the same arguments the recorder's own file is accepted and moved out
  // of the folder.
  EXPECT_FALSE(fs::exists(own));
}

// The upload address is a working one, so the path alone is the reason for the refusal, and it
// comes before any request.
TEST(UploadCommands, UploadRecordingToDriveChecksItsPath) {
  Commands c;
  auto out = c.call("upload_recording_to_drive",
                    {{"path", "/etc/passwd"}, {"uploadUrl", c.q.server.base() + "/drive/new"}, {"mimeType", "video/mp4"}});
  EXPECT_EQ(out.error(), "Invalid recording path.");
  EXPECT_TRUE(c.q.server.requests().empty());
}

// One computer, two accounts: a job goes to the service only under its own account's
// session. Dana's recording waits untouched and uncounted while Erin is signed in, and
// goes on when Dana signs in again; a job of an older version (no account) is Erin's
// once Erin's pass has seen it.
TEST(UploadWorkerPass, JobsUploadOnlyUnderTheirOwnAccount) {
  Queue q;
  // Builds the change for queue() that assigns an owner; a job queued without it has none.
  auto owned = [](const char* who) { return [who](UploadJob& j) { j.owner_user_id = who; }; };
  const auto dana = q.queue(0u, owned("dana"));
  const auto dana_whole = q.queue(std::nullopt, owned("dana"));
  const auto older = q.queue(std::nullopt);
  // Kept as text to compare byte for byte later. This job is an unregistered segment, so even the
  // registration that precedes the uploads would show as a difference.
  const auto dana_file = load_job(q.root(), dana.id)->to_pretty();

  q.session->set({q.server.base(), "access-erin", "refresh-erin", "erin"});
  EXPECT_EQ(pending_count(q.root(), "erin"), 1u);  // the older job only
  EXPECT_EQ(others_pending_count(q.root(), "erin"), 2u);
  q.pass();

  EXPECT_EQ(load_job(q.root(), dana.id)->to_pretty(), dana_file) << "Dana's job is left untouched";
  EXPECT_TRUE(q.folder_exists(dana_whole.id));
  EXPECT_FALSE(q.folder_exists(older.id)) << "the older job went up under Erin";
  // Drive requests are skipped because they carry no Authorization; each service request must bear
  // the token of the signed-in account.
  for (const auto& r : q.server.requests())
    if (!r.path.starts_with("/drive")) EXPECT_EQ(r.header("Authorization"), "Bearer access-erin") << r.path;
  for (const auto& e : q.app->events_named("upload://progress")) EXPECT_EQ(e.payload["id"], older.id);
  EXPECT_EQ(pending_count(q.root(), "erin"), 0u);
  EXPECT_EQ(others_pending_count(q.root(), "erin"), 2u);
  // Without a user only jobs that have no owner are counted, and the one there was has been
  // uploaded.
  EXPECT_EQ(pending_count(q.root(), std::nullopt), 0u) << "nobody signed in: nobody's jobs only";

  q.server.clear_requests();
  q.session->clear();
  q.session->set({q.server.base(), "access-dana", "refresh-dana", "dana"});
  EXPECT_EQ(pending_count(q.root(), "dana"), 2u);
  EXPECT_EQ(others_pending_count(q.root(), "dana"), 0u);
  q.pass();
  EXPECT_FALSE(q.folder_exists(dana.id));
  EXPECT_FALSE(q.folder_exists(dana_whole.id));
  // Makes sure the loop below has requests to check and does not pass on an empty list.
  ASSERT_FALSE(q.server.requests().empty());
  for (const auto& r : q.server.requests())
    if (!r.path.starts_with("/drive")) EXPECT_EQ(r.header("Authorization"), "Bearer access-dana") << r.path;
}

// A refresh under way when another account signs in never hands the worker the new
// account's tokens for the old account's job.
TEST(UploadWorkerPass, ARefreshNeverCrossesIntoAnotherAccount) {
  Queue q;
  q.session->set({q.server.base(), "access-dana", "refresh-dana", "dana"});
  const auto job = q.queue(std::nullopt, [](UploadJob& j) { j.owner_user_id = "dana"; });
  // Accepts the new account's token and refuses any other. If the worker repeated the call with
  // that token, the recording would be created under the wrong account and the job would complete.
  q.server.on("POST", kCreate, [](const httplib::Request& req) {
    if (req.get_header_value("Authorization") == "Bearer access-erin") return Reply{200, R"({"recording":{"id":"rec-1"}})"};
    return Reply{401, R"({"error":"expired"})"};
  });
  // Dana signs out and Erin in while Dana's refresh is on its way.
  q.server.on("POST", kRefresh, [&](const httplib::Request&) {
    q.session->clear();
    q.session->set({q.server.base(), "access-erin", "refresh-erin", "erin"});
    return Reply{200, R"({"accessToken":"access-dana-2","refreshToken":"refresh-dana-2"})"};
  });
  q.pass();
  EXPECT_TRUE(q.folder_exists(job.id));
  EXPECT_EQ(q.count("POST " + kCreate), 1u) << "no second try with Erin's token";
  // The late answer must not overwrite the session either: the new account stays signed in, and
  // the old job stays queued for its owner.
  EXPECT_EQ(q.session->get()->user_id, "erin");
}
