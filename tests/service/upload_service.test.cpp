// The native upload side against the real korvelle-devservice: token refreshes under
// strict rotation from several concurrent callers, and segments registered under the
// recording session they belong to while a later session is open.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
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

std::string start_session(const DevService& svc, const std::string& access) {
  auto start = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T10:00:00"}},
                        devservice::testing::desktop(access));
  EXPECT_EQ(start.status, 200) << start.body;
  return start.json()["recording"]["id"];
}

void end_session(const DevService& svc, const std::string& access, const std::string& id) {
  auto end = svc.post("/api/desktop/recordings/session-end", {{"recordingId", id}, {"mode", "release"}},
                      devservice::testing::desktop(access));
  EXPECT_EQ(end.status, 200) << end.body;
}

// Queues segment `index` of a recording as the segment watcher does.
up::UploadJob queue_segment(const fs::path& root, const fs::path& media, const std::string& session_recording,
                            std::uint32_t index, std::size_t size) {
  const auto file = media / ("segment-" + session_recording + "-" + std::to_string(index) + ".mp4");
  std::ofstream(file, std::ios::binary) << devservice::testing::pattern_bytes(size, 10 + index);
  auto job = up::enqueue_segment(root, file, 60, "2025-06-02T10:00:00", "2025-06-02T10:01:00", std::nullopt,
                                 session_recording, index, true, up::UploadWorker::without_thread());
  EXPECT_TRUE(job) << job.error();
  return *job;
}

struct RefreshCount {
  int answered = 0;
  int refused = 0;
};
RefreshCount refreshes(const DevService& svc) {
  RefreshCount n;
  for (const auto& entry : svc.requests()) {
    if (entry["path"] != "/api/desktop/auth/refresh") continue;
    (entry["status"] == 200 ? n.answered : n.refused) += 1;
  }
  return n;
}

}  // namespace

// Registration (as the segment watcher makes it) and processing (as the upload worker
// makes it) run at the same time on several threads; every access token has expired
// when they start. With one refresh shared by every caller, the service refuses none.
TEST(UploadWithService, ConcurrentCallersUnderStrictRotationShareEachRefresh) {
  DevService svc({"--refresh-reuse", "0", "--token-lifetime", "2"});
  korvelle::testing::TempDir root;
  korvelle::testing::TempDir media;
  const auto tokens = svc.login();
  const auto session_recording = start_session(svc, tokens.access);

  constexpr int kJobs = 8;
  std::vector<up::UploadJob> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(queue_segment(root.path(), media.path(), session_recording, i, 300'000 + 1000 * i));

  auto app = std::make_shared<korvelle::testing::FakeApp>();
  korvelle::AppPtr handle = app;
  auto api = std::make_shared<up::ApiSession>();
  api->set({"http://127.0.0.1:" + std::to_string(svc.port()), tokens.access, tokens.refresh, ""});

  auto expired = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2600)); };
  expired();
  {
    std::vector<std::future<std::string>> callers;
    for (const auto& job : jobs) {
      callers.push_back(std::async(std::launch::async, [&, job] {
        auto r = up::try_register_segment_time(*api->get(), root.path(), job, *job.segment_index,
                                               std::optional<std::string>(session_recording), handle, api);
        return r ? std::string() : r.error();
      }));
    }
    for (auto& c : callers) EXPECT_EQ(c.get(), "");
  }
  expired();
  {
    std::vector<std::future<std::string>> callers;
    for (int t = 0; t < 4; ++t) {
      callers.push_back(std::async(std::launch::async, [&, t] {
        std::string errors;
        for (int i = t; i < kJobs; i += 4) {
          auto r = up::process_job(*api->get(), root.path(), jobs[i].id, {}, handle, api);
          if (!r) errors += r.error() + "; ";
        }
        return errors;
      }));
    }
    for (auto& c : callers) EXPECT_EQ(c.get(), "");
  }

  const auto count = refreshes(svc);
  EXPECT_EQ(count.refused, 0);
  EXPECT_GE(count.answered, 2);
  EXPECT_EQ(app->events_named("session://tokens-refreshed").size(), static_cast<std::size_t>(count.answered));
  auto left = up::list_jobs(root.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  const auto session = svc.recording(session_recording);
  ASSERT_EQ(session["segments"].size(), static_cast<std::size_t>(kJobs));
  for (const auto& seg : session["segments"]) EXPECT_EQ(seg["finalized"], true) << seg.dump();
  std::printf("strict rotation: %d jobs, %d refreshes, none refused\n", kJobs, count.answered);
}

// Recording A's later segments are registered only after recording B's session opened
// (a full disk held them back, or a crash): they still belong to A.
TEST(UploadWithService, LaterSegmentsAreRegisteredUnderTheirOwnRecording) {
  DevService svc;
  korvelle::testing::TempDir root;
  korvelle::testing::TempDir media;
  const auto tokens = svc.login();
  const auto first = start_session(svc, tokens.access);
  std::vector<up::UploadJob> jobs;
  for (std::uint32_t i = 0; i < 3; ++i) jobs.push_back(queue_segment(root.path(), media.path(), first, i, 2000 + i));
  end_session(svc, tokens.access, first);
  const auto second = start_session(svc, tokens.access);
  jobs.push_back(queue_segment(root.path(), media.path(), second, 0, 3000));

  auto app = std::make_shared<korvelle::testing::FakeApp>();
  auto api = std::make_shared<up::ApiSession>();
  api->set({"http://127.0.0.1:" + std::to_string(svc.port()), tokens.access, tokens.refresh, ""});
  up::worker_pass(app, root.path(), api);

  auto left = up::list_jobs(root.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  std::map<std::string, std::string> session_of_job;
  for (const auto& id : {first, second}) {
    const auto session = svc.recording(id);
    for (const auto& seg : session["segments"]) session_of_job[seg["desktopJobId"]] = id;
  }
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(session_of_job[jobs[i].id], i < 3 ? first : second)
        << "segment " << *jobs[i].segment_index << " of the " << (i < 3 ? "first" : "second") << " recording";
}
