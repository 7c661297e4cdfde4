// Fault soak of the upload queue: the real upload worker sends several segment jobs
// through the real korvelle-devservice while the stand-in fails about a tenth of all
// requests with a 5xx, cuts connections in the middle of bodies (Drive chunks among
// them) and expires every upload address and access token at a fixed period.
//
// At the end every job has completed and left the queue, each recording is finalized
// exactly once, each Drive file equals its segment byte for byte, and within one upload
// address no interruption made the worker send again more than one chunk.
//
// Short by default (part of the native tests); KORVELLE_SOAK_LONG=1 runs the long form
// (tests/soak/upload-faults --long): more and larger jobs and the 30-second period.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_app.h"
#include "support.h"
#include "temp_dir.h"
#include "upload/pipeline.h"
#include "upload/storage.h"
#include "upload/worker.h"

namespace fs = std::filesystem;
namespace up = korvelle::upload;
using devservice::testing::DevService;
using devservice::testing::json;

namespace {

struct SoakShape {
  int jobs;
  std::uint64_t smallest;        // bytes of the first segment; each next one is larger
  std::uint64_t step;
  std::int64_t expire_every_ms;  // upload addresses and access tokens
  int max_passes;
};

SoakShape shape() {
  const char* flag = std::getenv("KORVELLE_SOAK_LONG");
  if (flag && *flag && std::string(flag) != "0") return {24, 3'000'000, 1'700'000, 30'000, 5000};
  return {6, 3'000'000, 2'300'000, 1'500, 400};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Re-sent bytes, per upload address: bytes of a chunk below the highest byte already
// sent to that address. One episode follows one interruption: it runs from the first
// chunk that goes back to the first chunk that reaches new bytes again, or to a chunk
// that is itself interrupted (what is sent after that is re-sent for the new
// interruption, and counts in the next episode).
struct ResendCounter {
  struct Address {
    std::uint64_t sent_max = 0;
    std::uint64_t episode = 0;
    bool in_episode = false;
  };
  std::map<std::string, Address> addresses;
  std::vector<std::uint64_t> episodes;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;

  void chunk(const std::string& address, std::uint64_t start, std::uint64_t received, bool interrupted) {
    auto& a = addresses[address];
    ++chunks;
    bytes += received;
    const auto reached = start + received;
    if (start < a.sent_max) {
      a.in_episode = true;
      a.episode += std::min(reached, a.sent_max) - start;
    }
    if (a.in_episode && reached > a.sent_max) {
      episodes.push_back(a.episode);
      a.episode = 0;
      a.in_episode = false;
    }
    a.sent_max = std::max(a.sent_max, reached);
    if (interrupted && a.in_episode) {
      episodes.push_back(a.episode);
      a.episode = 0;
      a.in_episode = false;
    }
  }
  void finish() {
    for (auto& [k, a] : addresses)
      if (a.in_episode) episodes.push_back(a.episode);
  }
};

}  // namespace

TEST(UploadFaultSoak, EveryJobArrivesOnceDespiteFaultsAndExpiries) {
  const auto s = shape();
  DevService svc;
  korvelle::testing::TempDir root;
  korvelle::testing::TempDir media;

  // A recording session and its segments, queued as the segment watcher queues them.
  const auto tokens = svc.login();
  auto start = svc.post("/api/desktop/recordings/session-start", {{"shiftId", "shift_am"}, {"startedAt", "2025-06-02T10:00:00"}},
                        devservice::testing::desktop(tokens.access));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string session_recording = start.json()["recording"]["id"];
  std::map<std::string, std::string> originals;  // job id -> bytes
  for (int i = 0; i < s.jobs; ++i) {
    const auto file = media.path() / ("segment-" + std::to_string(i) + ".mp4");
    const auto bytes = devservice::testing::pattern_bytes(s.smallest + s.step * i, 100 + i);
    std::ofstream(file, std::ios::binary) << bytes;
    auto job = up::enqueue_segment(root.path(), file, 60, "2025-06-02T10:00:00", "2025-06-02T10:01:00",
                                   std::string("shift_am"),
                                   i == 0 ? std::optional<std::string>(session_recording) : std::nullopt,
                                   static_cast<std::uint32_t>(i), true, up::UploadWorker::without_thread());
    ASSERT_TRUE(job) << job.error();
    originals[job->id] = bytes;
  }

  auto chaos = svc.post("/__control/chaos",
                        {{"failRate", 0.10}, {"cutRate", 0.05}, {"expireEveryMs", s.expire_every_ms}, {"seed", 7}});
  ASSERT_EQ(chaos.status, 200) << chaos.body;

  auto app = std::make_shared<korvelle::testing::FakeApp>();
  app->run_inline = true;
  korvelle::AppPtr handle = app;
  auto api = std::make_shared<up::ApiSession>();
  api->set({"http://127.0.0.1:" + std::to_string(svc.port()), tokens.access, tokens.refresh, ""});
  const auto worker = up::UploadWorker::without_thread();

  // Each pass happens ten minutes later on the worker's retry clock, so a failed job is
  // always due at the next pass; the transfer itself runs on the real clock.
  int pass = 0;
  auto retry_clock = [&] {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    return std::to_string(real + static_cast<std::int64_t>(pass) * 600'001);
  };
  int manual_retries = 0;
  for (; pass < s.max_passes; ++pass) {
    auto jobs = up::list_jobs(root.path());
    ASSERT_TRUE(jobs) << jobs.error();
    if (jobs->empty()) break;
    for (const auto& job : *jobs) {
      // A job that failed five times waits for the user; the soak presses Retry.
      if (job.status == up::JobStatus::Failed && !job.next_retry_at) {
        ASSERT_TRUE(up::retry_job(root.path(), job.id, worker));
        ++manual_retries;
      }
    }
    ASSERT_TRUE(worker.run_pass(handle, root.path(), api, retry_clock));
  }
  const auto knobs = svc.get("/__control/chaos").json();
  svc.post("/__control/chaos", {{"failRate", 0}, {"cutRate", 0}});
  auto left = up::list_jobs(root.path());
  ASSERT_TRUE(left && left->empty()) << "jobs left after " << pass << " passes";
  EXPECT_TRUE(fs::is_empty(root.path() / up::kPendingDir));

  // Each recording finalized once, with one Drive file equal to its segment.
  std::map<std::string, std::string> recording_of_job;
  for (const auto& r : svc.recordings()) {
    if (r["kind"] == "session") {
      for (const auto& seg : r.value("segments", json::array()))
        if (seg["desktopJobId"].is_string()) recording_of_job[seg["desktopJobId"]] = seg["recordingId"];
    } else if (r["desktopJobId"].is_string()) {
      recording_of_job[r["desktopJobId"]] = r["id"];
    }
  }
  std::map<std::string, int> finalize_answers, files_of;
  const auto log = svc.requests();
  ResendCounter resend;
  std::uint64_t faults = 0, drive_interruptions = 0;
  std::set<std::string> addresses;
  for (const auto& entry : log) {
    const std::string path = entry["path"];
    if (!entry["fault"].is_null()) ++faults;
    if (path.ends_with("/finalize") && entry["status"] == 200) ++finalize_answers[path];
    if (!path.starts_with("/upload/drive/") || !entry.contains("contentRange")) continue;
    const std::string range = entry["contentRange"];
    unsigned long long a = 0, b = 0, total = 0;
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3) continue;  // status queries
    const std::string address = entry.value("uploadSessionId", "");
    addresses.insert(address);
    const bool interrupted = entry["outcome"] == "cut" || entry["outcome"] == "injected";
    if (interrupted) ++drive_interruptions;
    resend.chunk(address, a, entry["bodyBytes"].get<std::uint64_t>(), interrupted);
  }
  resend.finish();
  const auto drive = svc.drive();
  for (const auto& f : drive["files"]) ++files_of[f["recordingId"]];

  std::set<std::string> recordings;
  for (const auto& [job_id, bytes] : originals) {
    ASSERT_TRUE(recording_of_job.count(job_id)) << "job " << job_id << " never registered";
    const auto& rec = recording_of_job[job_id];
    recordings.insert(rec);
    const auto r = svc.recording(rec);
    ASSERT_TRUE(r.is_object()) << rec;
    EXPECT_EQ(r["finalized"], true) << rec;
    EXPECT_EQ(finalize_answers["/api/desktop/recordings/" + rec + "/finalize"], 1) << rec;
    EXPECT_EQ(files_of[rec], 1) << rec;
    for (const auto& f : drive["files"])
      if (f["recordingId"] == rec) EXPECT_TRUE(read_all(f["path"].get<std::string>()) == bytes) << rec;
  }
  EXPECT_EQ(recordings.size(), originals.size());

  std::uint64_t total_bytes = 0;
  for (const auto& [id, bytes] : originals) total_bytes += bytes.size();
  const auto worst = resend.episodes.empty() ? 0 : *std::max_element(resend.episodes.begin(), resend.episodes.end());
  std::uint64_t resent = 0;
  for (auto e : resend.episodes) resent += e;
  EXPECT_LE(worst, up::kChunkSize) << "an interruption made the worker send more than one chunk again";

  std::printf("fault soak: %zu jobs, %.1f MiB, %d passes, %d manual retries, %llu requests faulted "
              "(%llu failed, %llu cut), %llu expiries of every address and token\n",
              originals.size(), total_bytes / 1048576.0, pass, manual_retries, static_cast<unsigned long long>(faults),
              static_cast<unsigned long long>(knobs["failed"].get<std::uint64_t>()),
              static_cast<unsigned long long>(knobs["cut"].get<std::uint64_t>()),
              static_cast<unsigned long long>(knobs["expiries"].get<std::uint64_t>()));
  std::printf("fault soak: %zu upload addresses, %llu chunks, %.1f MiB sent to Drive (%.2f x the files)\n",
              addresses.size(), static_cast<unsigned long long>(resend.chunks), resend.bytes / 1048576.0,
              static_cast<double>(resend.bytes) / static_cast<double>(total_bytes));
  std::printf("fault soak: %zu interruptions within an upload address (%llu Drive chunks faulted); bytes re-sent per "
              "interruption: max %llu, mean %.0f (one chunk = %llu)\n",
              resend.episodes.size(), static_cast<unsigned long long>(drive_interruptions),
              static_cast<unsigned long long>(worst),
              resend.episodes.empty() ? 0.0 : static_cast<double>(resent) / resend.episodes.size(),
              static_cast<unsigned long long>(up::kChunkSize));
}
