// A recording and a full disk, with the real FFmpeg on a private Xvfb display: the
// low-disk guard refuses a start and stops a running recording cleanly; a temporary
// folder that fills up under FFmpeg, and a data folder too full to queue into at the
// stop, lose nothing, leave no empty file behind, take the frame down and say why.
//
// The full disks are small tmpfs file systems mounted in a private mount namespace of
// the test process: those tests need root and are skipped without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_app.h"
#include "recorder/disk_space.h"
#include "recorder/ffmpeg.h"
#include "recorder/manifest.h"
#include "recorder/recording_session.h"
#include "recorder_xvfb.h"
#include "recording_commands.h"
#include "state.h"
#include "temp_dir.h"
#include "upload/storage.h"

using namespace korvelle;
using namespace korvelle::recorder;
using korvelle::testing::FakeApp;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
using korvelle::testing::Xvfb;
using korvelle::testing::count_children;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kEventWait = 60s;
constexpr std::uint64_t kMiB = 1 << 20;

// Why the process cannot have private mounts; empty when it now has them.
std::string enter_private_mounts() {
  if (::geteuid() != 0) return "needs root to mount a small file system";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  return "";
}

std::string mount_tmpfs(const fs::path& dir, std::uint64_t bytes) {
  const auto options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

// Takes the free space of the volume of `dir` down to `leave` bytes with one file.
fs::path fill(const fs::path& dir, std::uint64_t leave = 0) {
  const auto filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'f');
  for (;;) {
    const auto free = free_bytes(dir).value_or(0);
    if (free <= leave) break;
    const auto n = std::min<std::uint64_t>(block.size(), free - leave);
    if (::write(fd, block.data(), n) <= 0) break;  // full
  }
  ::close(fd);
  return filler;
}

// Everything this process writes to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Files left in a folder, the filler aside.
std::vector<std::string> files_in(const fs::path& dir, bool tiny_rests_too = true) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "filler") continue;
    const auto size = it->file_size();
    if (!tiny_rests_too && size > 0 && size < 1024) continue;
    out.push_back(it->path().filename().string() + " (" + std::to_string(size) + " bytes)");
  }
  return out;
}

// Segment files a stop left behind. A stop that falls just after a cut leaves the new
// segment with FFmpeg's header only (under 1 KiB, no picture), which stays in place by
// design; an empty file, or one with pictures, is a fault.
std::vector<std::string> segments_left(const fs::path& dir) { return files_in(dir, false); }

class FullDisk : public ::testing::Test {
 protected:
  // `tmp_bytes`, `data_bytes`: a tmpfs of that size for the temporary and the data
  // folder; 0 leaves the folder where it is.
  void prepare(std::uint64_t tmp_bytes, std::uint64_t data_bytes) {
    if (tmp_bytes || data_bytes) {
      if (auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
      if (tmp_bytes) {
        ASSERT_EQ(mount_tmpfs(segments.path(), tmp_bytes), "");
      }
      if (data_bytes) {
        ASSERT_EQ(mount_tmpfs(data.path(), data_bytes), "");
      }
      mounted = true;
    }
    xvfb = std::make_unique<Xvfb>();
    app->run_inline = true;
    app->state().manage(state);
    upload_state->worker = upload::UploadWorker::without_thread();
    upload_state->app_data_dir = data.path();
    upload_state->api_session = std::make_shared<upload::ApiSession>();
    upload_state->segment_seconds = 2;
    upload_state->first_frame_wait = 60s;
    upload_state->disk_check_interval = 300ms;
    upload_state->requeue_interval = 300ms;
    app->state().manage(upload_state);
  }
  ~FullDisk() override {
    if (auto session = state->session) (void)finalize_session(*session, now_ms());
    QUITTING = true;  // background re-queueing ends before the folders go
    std::this_thread::sleep_for(400ms);
    QUITTING = false;
    if (mounted) {
      ::umount2(segments.path().c_str(), MNT_DETACH);
      ::umount2(data.path().c_str(), MNT_DETACH);
    }
  }

  Result<std::string> start() {
    StartRequest request;
    request.server_recording_id = "rec-1";
    request.allow_idle_recording = true;
    request.preset = RecordingPresetInput{640, 360, 30, 28};
    return start_native_recording(app, request, CaptureOptions{2, 60s});
  }
  std::vector<upload::UploadJob> jobs() {
    auto listed = upload::list_jobs(data.path());
    return listed ? *listed : std::vector<upload::UploadJob>{};
  }
  bool frame_shown() { return app->has_window("recording-frame-0"); }

  TempDir segments;
  TempDir data;
  TempDir logs;
  bool mounted = false;
  ScopedEnv tmpdir{"TMPDIR", segments.path().c_str()};
  ScopedEnv no_override{"KORVELLE_FFMPEG", nullptr};
  std::unique_ptr<Xvfb> xvfb;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
  std::shared_ptr<AppUploadState> upload_state = std::make_shared<AppUploadState>();
};

}  // namespace

// The free space a recording keeps: two segments at the preset's estimated rate and a
// fixed reserve of 64 MiB, nothing more (no fixed floor of gigabytes).
TEST(DiskSpace, TheMarginIsTwoSegmentsAtThePresetsRatePlusAReserve) {
  struct Case {
    const char* name;
    EffectivePreset preset;
    std::uint32_t segment_seconds;
    std::uint64_t margin;
  };
  const Case cases[] = {
      // 16 164 bytes a second: 116 380 800 bytes for two hours, and the reserve.
      {"built-in preset, one-hour segments", {1280, 720, 5, 28, 10}, 3600, 116'380'800 + 67'108'864},
      {"built-in preset, two-second segments", {1280, 720, 5, 28, 10}, 2, 64'656 + 67'108'864},
      {"built-in preset, ten-minute segments", {1280, 720, 5, 28, 10}, 600, 19'396'800 + 67'108'864},
      // Six steps of CRF down double the rate: 32 327 bytes a second.
      {"built-in size at CRF 22", {1280, 720, 5, 22, 10}, 3600, 232'754'400 + 67'108'864},
      // 4K at 30 frames and CRF 18: 2 771 052 bytes a second, 20 GB for two hours.
      {"4K, 30 fps, CRF 18", {3840, 2160, 30, 18, 60}, 3600, 19'951'574'400 + 67'108'864},
  };
  for (const auto& c : cases) EXPECT_EQ(low_disk_margin(c.preset, c.segment_seconds), c.margin) << c.name;
  for (const char* text : {"av_interleaved_write_frame(): No space left on device", "No space left on device (os error 28)"})
    EXPECT_TRUE(is_disk_full_error(text)) << text;
  EXPECT_FALSE(is_disk_full_error("Connection refused"));
}

// Sizes as the user reads them: free space rounded down, the space needed rounded up,
// so that "free" never reads as much as "needed" while it is less.
TEST(DiskSpace, SizesReadInDecimalUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* down;
    const char* up;
  };
  const Case cases[] = {
      {0, "0 bytes", "0 bytes"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1.0 KB", "1.0 KB"},
      {1'050, "1.0 KB", "1.1 KB"},
      {40'000'000, "40 MB", "40 MB"},
      {183'489'664, "183 MB", "184 MB"},
      {999'999, "999 KB", "1.0 MB"},
      {9'999'999, "9.9 MB", "10 MB"},
      {std::uint64_t{1536} << 20, "1.6 GB", "1.7 GB"},
      {std::uint64_t{1} << 60, "1152 PB", "1153 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byte_size_text(c.bytes, Rounding::Down), c.down) << c.bytes;
    EXPECT_EQ(byte_size_text(c.bytes, Rounding::Up), c.up) << c.bytes;
  }
}

TEST_F(FullDisk, AStartIsRefusedWhileTheDiskIsAlmostFull) {
  prepare(0, 0);
  if (IsSkipped() || HasFatalFailure()) return;
  upload_state->disk_margin_bytes = std::uint64_t{1} << 60;
  auto started = start();
  ASSERT_FALSE(started);
  const std::string begins = "The disk is almost full: ";
  const std::string ends = " free in " + segment_dir().string() + ", a recording needs 1153 PB. Free some space to record.";
  EXPECT_EQ(started.error().substr(0, begins.size()), begins) << started.error();
  EXPECT_TRUE(started.error().ends_with(ends)) << started.error();
  EXPECT_EQ(state->session, nullptr);
  EXPECT_EQ(count_children("ffmpeg"), 0);
  EXPECT_TRUE(files_in(segments.path()).empty());
}

// The built-in preset with one-hour segments on temporary folders of two sizes: 1.5 GiB
// holds two hours of it and the reserve, so it records; 100 MiB does not, and the
// refusal says how much is free and how much a recording needs.
TEST_F(FullDisk, TheBuiltInPresetRecordsOnASmallTemporaryFolder) {
  if (auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
  mounted = true;
  prepare(0, 0);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* refusal;  // before the folder's name, and after it; nothing: it records
    const char* refusal_end;
  };
  const Case cases[] = {
      {"1.5 GiB", 1536 * kMiB, nullptr, nullptr},
      {"100 MiB", 100 * kMiB, "The disk is almost full: 104 MB free in ",
       ", a recording needs 184 MB. Free some space to record."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mount_tmpfs(segments.path(), c.size), "");
    StartRequest request;
    request.server_recording_id = "rec-1";
    request.allow_idle_recording = true;  // no preset: the built-in one
    auto started = start_native_recording(app, request, CaptureOptions{3600, 60s});
    if (c.refusal) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.refusal + segment_dir().string() + c.refusal_end);
      EXPECT_EQ(state->session, nullptr);
      EXPECT_EQ(count_children("ffmpeg"), 0);
    } else {
      ASSERT_TRUE(started) << started.error();
      ASSERT_TRUE(frame_shown());
      std::this_thread::sleep_for(2s);
      auto stopped = stop_native_recording(app);
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ((*stopped)["segmentsQueued"], 1);
    }
    ASSERT_EQ(::umount2(segments.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

TEST_F(FullDisk, TheGuardStopsARecordingCleanlyWhenSpaceRunsLow) {
  prepare(64 * kMiB, 0);
  if (IsSkipped() || HasFatalFailure()) return;
  upload_state->disk_margin_bytes = 32 * kMiB;
  ASSERT_TRUE(start());
  ASSERT_TRUE(frame_shown());
  std::this_thread::sleep_for(3s);
  fill(segments.path(), 20 * kMiB);  // room left to finish the segment, less than the margin

  ASSERT_TRUE(app->wait_for_events("recording://stopped", 1, kEventWait));
  EXPECT_EQ(app->events_named("recording://stopped")[0].payload, (nlohmann::json{{"reason", "disk_low"}}));
  EXPECT_EQ(app->notifications(), std::vector<std::string>{std::string("Recording stopped|") + kStopNoticeDiskLowBody});
  EXPECT_FALSE(frame_shown());
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  const auto queued = jobs();
  ASSERT_GE(queued.size(), 1u);
  EXPECT_EQ((*stopped)["segmentsQueued"], queued.size());
  for (const auto& job : queued) EXPECT_EQ(job.recording_id, "rec-1");
  EXPECT_TRUE(segments_left(segments.path()).empty()) << ::testing::PrintToString(files_in(segments.path()));
  EXPECT_EQ(count_children("ffmpeg"), 0);
}

TEST_F(FullDisk, TemporaryFolderFillingUpUnderFfmpeg) {
  prepare(48 * kMiB, 0);
  if (IsSkipped() || HasFatalFailure()) return;
  upload_state->disk_margin_bytes = 0;  // no guard: the disk really fills
  StderrCapture err(logs / "stderr");
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(3s);
  const auto filler = fill(segments.path());

  ASSERT_TRUE(app->wait_for_events("recording://stopped", 1, kEventWait));
  EXPECT_EQ(app->events_named("recording://stopped")[0].payload, (nlohmann::json{{"reason", "disk_full"}}));
  EXPECT_EQ(app->notifications(), std::vector<std::string>{std::string("Recording stopped|") + kStopNoticeDiskFullBody});
  EXPECT_FALSE(frame_shown());
  auto stopped = stop_native_recording(app);
  // Whatever could not be queued yet (no room for its MP4) waits, and goes once there is room.
  if (!stopped) {
    EXPECT_EQ(stopped.error(), kDiskFullStopText);
  }
  EXPECT_FALSE(frame_shown());
  fs::remove(filler);
  ASSERT_TRUE(wait_until([&] { return segments_left(segments.path()).empty(); }))
      << ::testing::PrintToString(files_in(segments.path()));
  const auto queued = jobs();
  ASSERT_GE(queued.size(), 1u);
  for (const auto& job : queued) EXPECT_EQ(job.recording_id, "rec-1");
  EXPECT_TRUE(list_manifests(data.path()).empty());
  const auto said = err.text();
  std::printf("standard error while the disk filled:\n%s", said.c_str());
  EXPECT_NE(said.find("FFmpeg ended while recording"), std::string::npos) << said;
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

TEST_F(FullDisk, DataFolderTooFullToQueueAtTheStop) {
  prepare(0, 4 * kMiB);
  if (IsSkipped() || HasFatalFailure()) return;
  upload_state->disk_margin_bytes = 0;  // no guard: the stop meets the full disk
  ASSERT_TRUE(start());
  ASSERT_TRUE(frame_shown());
  const auto filler = fill(data.path());
  std::this_thread::sleep_for(1s);

  auto stopped = stop_native_recording(app);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kDiskFullStopText);
  EXPECT_FALSE(frame_shown()) << "the frame stayed although no recording runs";
  EXPECT_EQ(state->session, nullptr);
  EXPECT_FALSE(files_in(segments.path()).empty()) << "the segment was lost";

  // Queued once there is room again, without a new start.
  fs::remove(filler);
  ASSERT_TRUE(wait_until([&] { return !jobs().empty() && list_manifests(data.path()).empty(); }));
  for (const auto& job : jobs()) EXPECT_EQ(job.recording_id, "rec-1");
  EXPECT_TRUE(segments_left(segments.path()).empty()) << ::testing::PrintToString(files_in(segments.path()));
  EXPECT_EQ(count_children("ffmpeg"), 0);
}
