// Recovery of recordings a crashed Korvelle left behind: real segments cut by the real
// FFmpeg, the manifest on disk in every state a crash can leave it in, a Korvelle that
// really dies while recording, and the queue that comes out of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app.h"
#include "fake_app.h"
#include "recorder/capture.h"
#include "recorder/ffmpeg.h"
#include "recorder/manifest.h"
#include "recorder/process_identity.h"
#include "recorder/recovery.h"
#include "recorder/segment_watcher.h"
#include "recorder_xvfb.h"
#include "recording_commands.h"
#include "state.h"
#include "temp_dir.h"
#include "upload/storage.h"
#include "upload/worker.h"

using namespace korvelle;
using namespace korvelle::recorder;
using korvelle::testing::FakeApp;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
using korvelle::testing::Xvfb;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCapture = 1765800000123;
constexpr std::uint64_t kStarted = 1765800000000;
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

constexpr std::string_view kCrashingKorvelleArg = "--korvelle-test-crashing-korvelle=";

// The value of the argument "{prefix}VALUE" this program was started with.
std::optional<std::string> started_with(std::string_view prefix) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  for (std::string arg; std::getline(cmdline, arg, '\0');)
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  return std::nullopt;
}

// Started again with this argument naming a data folder (children get none of the test's
// environment), the test program plays a Korvelle that crashes while recording: the real
// start command with 2-second segments, about five seconds of capture, then the process
// ends at once.
const bool kCrashingKorvelle = [] {
  const auto crash_data = started_with(kCrashingKorvelleArg);
  if (!crash_data) return false;
  const std::string data_dir = *crash_data;
  auto app = std::make_shared<FakeApp>();
  app->run_inline = true;
  app->state().manage(std::make_shared<RecordingState>());
  app->state().manage(std::make_shared<AppUploadState>(AppUploadState{
      upload::UploadWorker::without_thread(), data_dir, std::make_shared<upload::ApiSession>(), 2}));
  StartRequest request;
  request.shift_id = "shift-7";
  request.server_recording_id = "rec-7";
  request.started_at_ms = kStarted;
  request.allow_idle_recording = true;
  CaptureOptions options;
  options.segment_seconds = 2;
  auto started = start_native_recording(app, request, options);
  std::printf("%s\n", started ? "started" : started.error().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  std::_Exit(0);
  return true;
}();

// A process id that names no running process: a child that has ended and been reaped.
pid_t gone_pid() {
  auto child = ChildProcess::spawn("/bin/true", {}, {});
  EXPECT_TRUE(child) << child.error();
  const pid_t pid = child->id();
  (void)child->wait();
  return pid;
}

std::vector<upload::UploadJob> jobs_of(const fs::path& root) {
  auto listed = upload::list_jobs(root);
  EXPECT_TRUE(listed) << listed.error();
  auto out = listed ? *listed : std::vector<upload::UploadJob>{};
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.segment_index < b.segment_index; });
  return out;
}

// Folders in the queue, with or without a job file.
std::size_t queue_folders(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / upload::kPendingDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A crashed recording on disk: real Matroska segments of `seconds` of test video cut
// every 2 seconds by FFmpeg, and the manifest of a Korvelle and an FFmpeg that are gone.
class Crashed : public ::testing::Test {
 protected:
  void cut_segments(double seconds) {
    auto out = run_to_end(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=320x240:rate=10", "-t", std::to_string(seconds), "-c:v", "libx264",
                                    "-preset", "ultrafast", "-g", "10", "-f", "segment", "-segment_time", "2",
                                    "-reset_timestamps", "1", "-segment_format", "matroska",
                                    (segment_dir / ("korvelle-" + std::to_string(kCapture) + "-%03d.mkv")).string()});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  }

  RecordingManifest manifest() const {
    RecordingManifest m;
    m.capture_id = kCapture;
    m.shift_id = "shift-1";
    m.server_recording_id = "rec-1";
    m.started_at_ms = kStarted;
    m.segment_seconds = 2;
    m.segment_dir = segment_dir;
    m.owner_pid = dead;
    m.owner_identity = "gone";
    m.capture_pid = dead;
    m.capture_identity = "gone";
    return m;
  }

  void write_manifest(const RecordingManifest& m) {
    auto saved = save_manifest(manifest_path(data.path(), kCapture), m);
    ASSERT_TRUE(saved) << saved.error();
  }

  RecoveryReport recover(std::chrono::milliseconds grace = std::chrono::milliseconds(300)) {
    RecoveryOptions options;
    options.capture_grace = grace;
    return recover_interrupted_recordings(data.path(), upload::UploadWorker::without_thread(), options);
  }

  fs::path mkv(std::uint32_t i) const { return segment_path_in(segment_dir, kCapture, i, "mkv"); }
  fs::path mp4(std::uint32_t i) const { return segment_path_in(segment_dir, kCapture, i, "mp4"); }
  bool manifest_left() const { return fs::exists(manifest_path(data.path(), kCapture)); }

  // Every segment index queued exactly once, and no queue folder without its job.
  void expect_queued_once(std::vector<std::uint32_t> indexes) {
    auto jobs = jobs_of(data.path());
    std::vector<std::uint32_t> got;
    for (const auto& job : jobs) got.push_back(job.segment_index.value_or(999));
    EXPECT_EQ(got, indexes);
    EXPECT_EQ(queue_folders(data.path()), jobs.size());
  }

  TempDir segments;
  // Named and made like a Korvelle's own recordings folder.
  const fs::path segment_dir = [this] {
    auto dir = segments.path() / "korvelle-recordings-Crash1";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
  }();
  TempDir data;
  ScopedEnv ffmpeg{"KORVELLE_FFMPEG", kFfmpeg.c_str()};
  ScopedEnv tz{"TZ", "UTC"};
  pid_t dead = gone_pid();
};

}  // namespace

TEST_F(Crashed, SegmentsAreRemuxedAndQueuedWithTheirTimesOnce) {
  cut_segments(5.3);  // segments of 2 s, 2 s and 1.3 s
  write_manifest(manifest());

  auto report = recover();
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_EQ(report.recordings, 1u);
  EXPECT_EQ(report.queued, 3u);
  auto jobs = jobs_of(data.path());
  ASSERT_EQ(jobs.size(), 3u);

  struct Expected {
    const char* started;
    const char* ended;
    std::uint64_t duration;
    std::optional<std::string> recording;
  };
  // 1765800000 s is 2025-12-15T12:00:00 UTC.
  const Expected expected[] = {{"2025-12-15T12:00:00", "2025-12-15T12:00:02", 2, "rec-1"},
                               {"2025-12-15T12:00:02", "2025-12-15T12:00:04", 2, "rec-1"},
                               {"2025-12-15T12:00:04", "2025-12-15T12:00:05", 1, "rec-1"}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i].segment_index, i);
    EXPECT_EQ(jobs[i].started_at, expected[i].started);
    EXPECT_EQ(jobs[i].ended_at, expected[i].ended);
    EXPECT_EQ(jobs[i].duration_seconds, expected[i].duration);
    EXPECT_EQ(jobs[i].recording_id, expected[i].recording);
    EXPECT_EQ(jobs[i].shift_id, "shift-1");
    EXPECT_EQ(jobs[i].status, upload::JobStatus::Pending);
    // A playable MP4 of the segment's length.
    auto length = media_duration_ms(kFfmpeg, jobs[i].local_path);
    ASSERT_TRUE(length);
    EXPECT_NEAR(static_cast<double>(*length), i < 2 ? 2000.0 : 1300.0, 250.0);
    EXPECT_FALSE(fs::exists(mkv(i)));
    EXPECT_FALSE(fs::exists(mp4(i)));
  }
  EXPECT_FALSE(manifest_left());
  // The crashed Korvelle's folder goes once it is empty.
  EXPECT_FALSE(fs::exists(segment_dir));

  // Recovered once: a second start finds nothing to do.
  auto again = recover();
  EXPECT_EQ(again.recordings, 0u);
  EXPECT_EQ(jobs_of(data.path()).size(), 3u);
}

// Each state a crash between two steps of handing segment 1 to the queue can leave:
// segment 1 ends up queued exactly once, with its own video.
TEST_F(Crashed, AHandOverCutShortIsFinishedOnce) {
  enum class Cut { AfterJobSaved, AfterMediaMoved, DuringCopy, AfterQueuedBeforeMkvRemoved };
  for (auto cut : {Cut::AfterJobSaved, Cut::AfterMediaMoved, Cut::DuringCopy, Cut::AfterQueuedBeforeMkvRemoved}) {
    SCOPED_TRACE(static_cast<int>(cut));
    fs::remove_all(data.path() / upload::kPendingDir);
    fs::create_directory(segment_dir);
    fs::permissions(segment_dir, fs::perms::owner_all);  // made again as Korvelle makes it
    for (auto& entry : fs::directory_iterator(segment_dir)) fs::remove(entry.path());
    cut_segments(5.3);
    auto m = manifest();
    m.last_queued_index = 0;  // segment 0 went to the queue before
    ASSERT_TRUE(fs::remove(mkv(0)));
    auto first = upload::move_into_pending(data.path(), [&] {
      fs::copy_file(mkv(1), segments.path() / "zero.mp4");
      return segments.path() / "zero.mp4";
    }(), 2, "a", "b", std::nullopt, std::nullopt, 0u);
    ASSERT_TRUE(first) << first.error();

    ASSERT_TRUE(remux_to_mp4(kFfmpeg, mkv(1), mp4(1)));
    const auto segment_bytes = read_all(mp4(1));
    const std::string job_id = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
    const auto folder = data.path() / upload::kPendingDir / job_id;
    switch (cut) {
      case Cut::AfterJobSaved:  // the job exists; the Matroska file was not removed yet
        ASSERT_TRUE(upload::move_into_pending(data.path(), mp4(1), 2, "a", "b", std::nullopt, std::nullopt, 1u,
                                              upload::JobStatus::Pending, job_id));
        m.queuing = QueuingSegment{1, job_id};
        break;
      case Cut::AfterMediaMoved:  // the file is in its folder, the job file not yet written
        fs::create_directories(folder);
        fs::rename(mp4(1), folder / upload::kMediaFile);
        ASSERT_TRUE(fs::remove(mkv(1)));
        m.queuing = QueuingSegment{1, job_id};
        break;
      case Cut::DuringCopy:  // half the file copied across volumes
        fs::create_directories(folder);
        std::ofstream(folder / upload::kMediaFile) << segment_bytes.substr(0, segment_bytes.size() / 2);
        m.queuing = QueuingSegment{1, job_id};
        break;
      case Cut::AfterQueuedBeforeMkvRemoved:  // recorded as queued; the copy stayed
        ASSERT_TRUE(upload::move_into_pending(data.path(), mp4(1), 2, "a", "b", std::nullopt, std::nullopt, 1u,
                                              upload::JobStatus::Pending, job_id));
        m.last_queued_index = 1;
        break;
    }
    write_manifest(m);

    auto report = recover();
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    expect_queued_once({0, 1, 2});
    auto jobs = jobs_of(data.path());
    ASSERT_EQ(jobs.size(), 3u);
    // Segment 1's job holds segment 1 whole (a remux of the same file gives the same bytes).
    EXPECT_EQ(read_all(jobs[1].local_path).size(), segment_bytes.size());
    EXPECT_EQ(jobs[2].duration_seconds, 1u);
    EXPECT_FALSE(manifest_left());
    EXPECT_TRUE(segment_indexes_in(segment_dir, kCapture).empty());
  }
}

TEST_F(Crashed, AnUnremuxableSegmentStaysOnDiskAndIsReported) {
  cut_segments(5.3);
  // Segment 1 is not video at all; segment 2 brought Korvelle down three times already.
  std::ofstream(mkv(1), std::ios::trunc) << std::string(4096, 'x');
  auto m = manifest();
  m.recovery_attempts[2] = kMaxRecoveryAttempts;
  write_manifest(m);

  auto report = recover();
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_NE(report.problems[0].find("Segment 1 of an interrupted recording could not be remuxed; it stays at " +
                                    mkv(1).string()),
            std::string::npos)
      << report.problems[0];
  EXPECT_NE(report.problems[1].find("Segment 2 of an interrupted recording could not be recovered after 3 attempts"),
            std::string::npos)
      << report.problems[1];
  expect_queued_once({0});
  EXPECT_EQ(read_all(mkv(1)), std::string(4096, 'x'));
  EXPECT_TRUE(fs::exists(mkv(2)));
  EXPECT_FALSE(fs::exists(mp4(1)));
  EXPECT_TRUE(fs::is_directory(segment_dir));
  // Reported once: the manifest is gone, the next start says nothing.
  EXPECT_FALSE(manifest_left());
  EXPECT_TRUE(recover().problems.empty());
}

TEST_F(Crashed, ARecordingWhoseKorvelleStillRunsIsLeftAlone) {
  cut_segments(3);
  auto m = manifest();
  m.owner_pid = ::getpid();
  m.owner_identity = *process_identity(::getpid());
  write_manifest(m);

  auto report = recover();
  EXPECT_EQ(report.recordings, 0u);
  EXPECT_TRUE(jobs_of(data.path()).empty());
  EXPECT_TRUE(manifest_left());
  EXPECT_TRUE(fs::exists(mkv(0)));
}

// An FFmpeg that writes `output` for a minute, in real time, ignoring any guard.
ChildProcess long_ffmpeg(const fs::path& output) {
  auto child = ChildProcess::spawn(kFfmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                             "-i", "testsrc=size=64x48:rate=5", "-t", "60", "-c:v", "libx264", "-preset",
                                             "ultrafast", "-f", "matroska", output.string()},
                                   {});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// The manifest's "capture" is ended only when it is this user's FFmpeg writing into the
// recording's folder; any other process under that id (a planted or stale manifest) is
// left running, and recovery does not wait for it.
TEST_F(Crashed, OnlyTheUsersFfmpegWritingIntoTheFolderIsEnded) {
  cut_segments(3);
  struct Case {
    const char* name;
    fs::path output;  // FFmpeg's; none: an unrelated program
    bool ended;
  };
  const Case cases[] = {
      {"FFmpeg writing into the recording's folder", segment_dir / "korvelle-9-000.mkv", true},
      {"an unrelated program", {}, false},
      {"FFmpeg writing elsewhere", segments.path() / "elsewhere.mkv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data.path() / upload::kPendingDir);
    fs::create_directory(segment_dir);  // recovery removed it once empty
    fs::permissions(segment_dir, fs::perms::owner_all);
    if (!fs::exists(mkv(0))) cut_segments(3);
    auto capture = c.output.empty() ? std::move(*ChildProcess::spawn("/bin/sleep", {"60"}, {})) : long_ffmpeg(c.output);
    // FFmpeg runs (and names its output on its command line) once the file exists.
    for (int i = 0; i < 200 && !c.output.empty() && !fs::exists(c.output); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto m = manifest();
    m.capture_pid = capture.id();
    m.capture_identity = *process_identity(capture.id());
    write_manifest(m);

    // A capture's grace far longer than the bound below: only the real capture gets it
    // (for half a second here).
    const auto began = std::chrono::steady_clock::now();
    auto report = recover(c.ended ? std::chrono::milliseconds(500) : std::chrono::milliseconds(120'000));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    auto state = capture.try_wait();
    EXPECT_EQ(state && *state, c.ended);
    expect_queued_once({0, 1});
    EXPECT_FALSE(manifest_left());
    if (c.ended) {
      EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    } else {
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_NE(report.problems[0].find("is not Korvelle's FFmpeg; it was left alone"), std::string::npos);
      (void)capture.kill();
    }
    (void)capture.wait();
    fs::remove(segment_dir / "korvelle-9-000.mkv");
    fs::remove(segments.path() / "elsewhere.mkv");
  }
}

// A folder named like Korvelle's that is not a private folder of this user (another
// user made it after a restart emptied the temporary folder, or it is open to others,
// or a link) gives up nothing; the manifest is reported once and goes.
TEST_F(Crashed, NothingIsTakenFromAFolderKorvelleDidNotMake) {
  cut_segments(3);
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // answers the folder the manifest names
    bool needs_root;
  };
  auto filled = [&](const fs::path& dir) {
    fs::create_directory(dir);
    for (std::uint32_t i = 0; i < 2; ++i) fs::copy_file(mkv(i), segment_path_in(dir, kCapture, i, "mkv"));
    return dir;
  };
  const Case cases[] = {
      {"open to others", [&] {
         auto dir = filled(segments.path() / "korvelle-recordings-Open01");
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
         return dir;
       }, false},
      {"a link to a folder", [&] {
         auto dir = filled(segments.path() / "real-folder");
         fs::permissions(dir, fs::perms::owner_all);
         fs::create_directory_symlink(dir, segments.path() / "korvelle-recordings-Link01");
         return segments.path() / "korvelle-recordings-Link01";
       }, false},
      {"not named like Korvelle's", [&] {
         auto dir = filled(segments.path() / "my-videos");
         fs::permissions(dir, fs::perms::owner_all);
         return dir;
       }, false},
      {"another user's", [&] {
         auto dir = filled(segments.path() / "korvelle-recordings-Other1");
         fs::permissions(dir, fs::perms::owner_all);
         for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return dir;
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const auto dir = c.make();
    auto m = manifest();
    m.segment_dir = dir;
    write_manifest(m);

    auto report = recover();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0], "The folder of an interrupted recording, " + dir.string() +
                                      ", is not a private recordings folder Korvelle made; nothing was taken from it.");
    EXPECT_TRUE(jobs_of(data.path()).empty());
    EXPECT_EQ(queue_folders(data.path()), 0u);
    EXPECT_FALSE(manifest_left());
    // The files stay as they were.
    EXPECT_EQ(segment_indexes_in(dir, kCapture), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(recover().problems.empty());
  }
}

// In Korvelle's own folder only files of this user's own are taken: a segment that is a
// link to a document, another name of someone's file, or another user's file stays
// where it is, and what it names is never queued.
TEST_F(Crashed, OnlyFilesOfTheUsersOwnAreTakenFromTheFolder) {
  cut_segments(5.3);  // segments 0, 1 and 2
  const auto document = segments.path() / "private-document.txt";
  std::ofstream(document) << std::string(4096, 'd');
  // Segment 0: a link to a video elsewhere; 1: a second name of a file elsewhere; 3: a
  // "remuxed" segment that is a link to a private document; 4 (as root): another user's.
  const auto elsewhere = segments.path() / "elsewhere.mkv";
  fs::rename(mkv(0), elsewhere);
  fs::create_symlink(elsewhere, mkv(0));
  const auto shared = segments.path() / "shared.mkv";
  fs::rename(mkv(1), shared);
  fs::create_hard_link(shared, mkv(1));
  fs::create_symlink(document, mp4(3));
  if (::geteuid() == 0) {
    fs::copy_file(mkv(2), mkv(4));
    ASSERT_EQ(::chown(mkv(4).c_str(), 65534, 65534), 0);
  }
  write_manifest(manifest());

  auto report = recover();
  // Only segment 2 is queued, from its own file.
  expect_queued_once({2});
  EXPECT_EQ(report.problems.size(), ::geteuid() == 0 ? 4u : 3u);
  for (const auto& line : report.problems)
    EXPECT_NE(line.find("is not a file Korvelle made (a link, a file with other names or another user's); it was left "
                        "where it is."),
              std::string::npos)
        << line;
  EXPECT_TRUE(fs::is_symlink(mkv(0)));
  EXPECT_TRUE(fs::is_symlink(mp4(3)));
  EXPECT_EQ(fs::hard_link_count(shared), 2u);
  EXPECT_EQ(read_all(document), std::string(4096, 'd'));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(manifest_left());
}

TEST(CrashRecovery, TellsTheCaptureFromOtherProcesses) {
  const fs::path folder = "/tmp/korvelle-recordings-Ab%12c";
  const std::string pattern = "/tmp/korvelle-recordings-Ab%%12c/korvelle-17-%03d.mkv";
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    ProcessFacts facts;
    bool capture;
  };
  const Case cases[] = {
      {"FFmpeg on the PATH writing the pattern", {me, "/usr/bin/ffmpeg", {"ffmpeg", "-i", "x", pattern}}, true},
      {"the sidecar", {me, "/opt/korvelle/" + sidecar_name(), {"ffmpeg", pattern}}, true},
      {"the FFmpeg in use under another name", {me, "/opt/tools/encoder", {"encoder", pattern}}, true},
      {"a file named without the doubled %", {me, "/usr/bin/ffmpeg", {"ffmpeg", folder.string() + "/x.mkv"}}, true},
      {"another user's FFmpeg", {me + 1, "/usr/bin/ffmpeg", {"ffmpeg", pattern}}, false},
      {"another program naming the folder", {me, "/usr/bin/sleep", {"sleep", pattern}}, false},
      {"FFmpeg writing elsewhere", {me, "/usr/bin/ffmpeg", {"ffmpeg", "/tmp/korvelle-recordings-Ab%12cd/x.mkv"}}, false},
      {"FFmpeg naming only the folder itself", {me, "/usr/bin/ffmpeg", {"ffmpeg", folder.string() + "/"}}, false},
      {"the folder only as the program's own name", {me, "/usr/bin/ffmpeg", {folder.string() + "/x"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_capture_into(c.facts, fs::path("/opt/tools/encoder"), folder), c.capture) << c.name;
}

TEST_F(Crashed, AnUnreadableManifestIsSetAsideAndReportedOnce) {
  fs::create_directories(data.path() / kManifestDir);
  std::ofstream(manifest_path(data.path(), kCapture)) << "{\"captureId\": ";
  auto report = recover();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("could not be read and was set aside"), std::string::npos);
  EXPECT_FALSE(manifest_left());
  EXPECT_TRUE(fs::exists(fs::path(manifest_path(data.path(), kCapture)).replace_extension(".unreadable")));
  EXPECT_TRUE(recover().problems.empty());
}

TEST(RecordingManifest, RoundTripsAndRefusesWhatItCannotUse) {
  RecordingManifest m;
  m.capture_id = kCapture;
  m.shift_id = "s";
  m.started_at_ms = kStarted;
  m.segment_seconds = 3600;
  m.segment_dir = "/tmp/korvelle-x";
  m.owner_pid = 10;
  m.owner_identity = "b:1";
  m.capture_pid = 11;
  m.capture_identity = "b:2";
  m.last_queued_index = 4;
  m.queuing = QueuingSegment{5, "id"};
  m.recovery_attempts[5] = 2;
  auto back = RecordingManifest::from_json_text(m.to_json_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  auto text = nlohmann::json::parse(m.to_json_text());
  const std::vector<std::pair<std::string, nlohmann::json>> bad = {
      {"segmentDir", "relative/dir"}, {"segmentSeconds", 0},        {"captureId", -1},
      {"lastQueuedIndex", "3"},       {"startedAtMs", nullptr},     {"recoveryAttempts", {{"x", 1}}},
      // A count that does not fit would read as a small one and the segment be tried again.
      {"recoveryAttempts", {{"5", 4294967299ULL}}},
  };
  for (const auto& [key, value] : bad) {
    auto doc = text;
    doc[key] = value;
    EXPECT_FALSE(RecordingManifest::from_json_text(doc.dump())) << key;
  }
}

TEST(MediaDuration, ReadsFfmpegsReport) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"  Duration: 00:00:05.30, start: 0.000000, bitrate: 52 kb/s", 5300},
      {"Duration: 01:02:03.456789, start", 3723456},
      {"Duration: 00:59:59.9", 3599900},
      {"Duration: N/A, start: 0.000000", std::nullopt},
      {"Duration: 00:61:00.00", std::nullopt},
      {"no such line", std::nullopt},
  };
  for (const auto& [report, expected] : cases) EXPECT_EQ(parse_media_duration_ms(report), expected) << report;
}

// FFmpeg killed outright in the middle of a one-hour segment (the machine's power, the
// out-of-memory killer), with the recorder's own arguments: the segment it was writing
// is on disk as it goes, growing while FFmpeg runs, and recovery queues it with most of
// the seconds recorded. Only the encoder's few frames in hand and the cluster being
// filled (at most about 2 s) are lost.
TEST_F(Crashed, AnFfmpegKilledInTheMiddleOfASegmentLeavesWhatItRecorded) {
  constexpr auto kRecorded = std::chrono::seconds(12);
  const auto pattern = (segment_dir / ("korvelle-" + std::to_string(kCapture) + "-%03d.mkv")).string();
  const std::vector<std::string> input = {"-re", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=5"};
  auto child = ChildProcess::spawn(kFfmpeg, capture_args(input, effective_preset({1280, 720, 5, 28}), pattern, 3600), {});
  ASSERT_TRUE(child) << child.error();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uintmax_t> sizes;  // once a second
  while (std::chrono::steady_clock::now() - start < kRecorded) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    const auto size = fs::file_size(mkv(0), ec);
    sizes.push_back(ec ? 0 : size);
  }
  ASSERT_FALSE(child->kill());
  (void)child->wait();
  EXPECT_GE(sizes.back(), kMinSegmentBytes) << "nothing of the segment was on disk while FFmpeg ran: "
                                            << ::testing::PrintToString(sizes);
  EXPECT_LT(sizes[sizes.size() / 2], sizes.back()) << "the segment did not grow while FFmpeg ran: "
                                                   << ::testing::PrintToString(sizes);

  auto m = manifest();
  m.segment_seconds = 3600;
  write_manifest(m);
  const auto report = recover();
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  expect_queued_once({0});
  const auto jobs = jobs_of(data.path());
  ASSERT_EQ(jobs.size(), 1u);
  // At least half of the twelve seconds (about four are lost whatever the length); FFmpeg's
  // reading of the remuxed file, in whole seconds.
  EXPECT_GE(jobs[0].duration_seconds, 6u);
  EXPECT_LE(jobs[0].duration_seconds, 12u);
  std::printf("%llu of %lld recorded seconds recovered after SIGKILL; segment sizes each second: %s\n",
              static_cast<unsigned long long>(jobs[0].duration_seconds), static_cast<long long>(kRecorded.count()),
              ::testing::PrintToString(sizes).c_str());
}

// The whole way: a Korvelle that crashes while recording with the real start command,
// its FFmpeg ended by its guard, and the next start queues every segment it wrote.
TEST(CrashRecovery, AKorvelleKilledWhileRecordingLosesNoSegment) {
  Xvfb xvfb;
  TempDir segments, data;
  ScopedEnv tmpdir{"TMPDIR", segments.path().c_str()};
  ScopedEnv no_override{"KORVELLE_FFMPEG", nullptr};
  recorder::SpawnOptions options;
  options.pipe_stdout = true;
  auto korvelle =
      ChildProcess::spawn("/proc/self/exe", {std::string(kCrashingKorvelleArg) + data.path().string()}, options);
  ASSERT_TRUE(korvelle) << korvelle.error();
  const auto said = read_to_end(korvelle->stdout_pipe().get());
  (void)korvelle->wait();
  ASSERT_EQ(said, "started\n");

  const auto manifests = list_manifests(data.path());
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(mode_of(manifests[0]), 0600u);
  EXPECT_EQ(mode_of(manifests[0].parent_path()), 0700u);
  const auto m = load_manifest(manifests[0]);
  ASSERT_TRUE(m) << m.error();

  auto report = recover_interrupted_recordings(data.path(), upload::UploadWorker::without_thread());
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_FALSE(same_process_alive(m->capture_pid, m->capture_identity));
  auto jobs = jobs_of(data.path());
  // About five seconds in 2-second segments; the last one as long as FFmpeg got to write.
  ASSERT_GE(jobs.size(), 2u);
  for (std::uint32_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i].segment_index, i);
    EXPECT_EQ(jobs[i].recording_id, "rec-7") << "every segment carries its recording's id";
    EXPECT_EQ(jobs[i].started_at, ms_to_iso_local(kStarted + i * 2000));
    EXPECT_LE(jobs[i].duration_seconds, 2u);
    EXPECT_GE(jobs[i].duration_seconds, 1u);
  }
  EXPECT_TRUE(list_manifests(data.path()).empty());
  EXPECT_EQ(m->segment_dir.parent_path(), segments.path());
  // Every segment queued, the crashed Korvelle's private folder is gone with them.
  EXPECT_FALSE(fs::exists(m->segment_dir));
}

// A recording stopped normally leaves no manifest; while it runs, its manifest names it.
TEST(CrashRecovery, AFinishedRecordingLeavesNoManifest) {
  Xvfb xvfb;
  TempDir segments, data;
  ScopedEnv tmpdir{"TMPDIR", segments.path().c_str()};
  ScopedEnv no_override{"KORVELLE_FFMPEG", nullptr};
  auto app = std::make_shared<FakeApp>();
  app->run_inline = true;
  app->state().manage(std::make_shared<RecordingState>());
  app->state().manage(std::make_shared<AppUploadState>(
      AppUploadState{upload::UploadWorker::without_thread(), data.path(), std::make_shared<upload::ApiSession>()}));
  StartRequest request;
  request.allow_idle_recording = true;
  request.shift_id = "shift-2";
  auto started = start_native_recording(app, request);
  ASSERT_TRUE(started) << started.error();
  auto manifests = list_manifests(data.path());
  ASSERT_EQ(manifests.size(), 1u);
  auto m = load_manifest(manifests[0]);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->segment_seconds, kAppSegmentSeconds);
  EXPECT_EQ(m->shift_id, "shift-2");
  EXPECT_EQ(m->segment_dir, segment_dir());
  EXPECT_EQ(m->owner_pid, ::getpid());
  EXPECT_TRUE(same_process_alive(m->capture_pid, m->capture_identity));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["segmentsQueued"], 1);
  EXPECT_TRUE(list_manifests(data.path()).empty());
  EXPECT_EQ(jobs_of(data.path()).size(), 1u);
}
