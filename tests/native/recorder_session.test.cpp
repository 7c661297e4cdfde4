// The recording commands with the real FFmpeg recording a private Xvfb display: start,
// segments, stop, FFmpeg's own end, the race of two starts, and the upload jobs that
// come out of it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <latch>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app.h"
#include "commands.h"
#include "fake_app.h"
#include "recorder/ffmpeg.h"
#include "recorder/recording_session.h"
#include "recorder/segment_watcher.h"
#include "recorder_xvfb.h"
#include "recording_commands.h"
#include "session_store.h"
#include "state.h"
#include "temp_dir.h"
#include "tray.h"
#include "upload/storage.h"
#include "upload/worker.h"
#include "upload_test_server.h"

using namespace korvelle;
using namespace korvelle::recorder;
using korvelle::testing::FakeApp;
using korvelle::testing::Reply;
using korvelle::testing::ScriptedServer;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
using korvelle::testing::Xvfb;
using korvelle::testing::count_children;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDyingRecorderArg = "--korvelle-test-dying-recorder";

bool started_with_argument(const std::string& wanted) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  for (std::string arg; std::getline(cmdline, arg, '\0');)
    if (arg == wanted) return true;
  return false;
}

// Started again with this argument, the test program plays a Korvelle that dies while
// recording: it starts a capture, lets it run three seconds and ends at once, without
// stopping FFmpeg. It prints FFmpeg's process id and the first segment's path.
const bool kDyingRecorder = [] {
  if (!started_with_argument(kDyingRecorderArg)) return false;
  auto recording = start_recording({});
  if (!recording) {
    std::printf("error %s\n", recording.error().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("%d %s\n", recording->child.id(), segment_mkv_path(recording->capture_id, 0).c_str());
  std::fflush(stdout);
  // Long enough for the encoder to have put out its first pictures.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::_Exit(0);
  return true;
}();

const fs::path kFixtures = fs::path(KORVELLE_SOURCE_DIR) / "tests/native/fixtures/recorder";
constexpr auto kEventWait = std::chrono::seconds(30);
// How long a start here waits for FFmpeg's first segment: a machine busy with other
// builds and tests may take far longer than a user's to put out the first picture.
// It stays well within the time a quit waits for a start under way, which also counts
// the time FFmpeg takes to be started.
constexpr std::chrono::milliseconds kFirstFrameUnderLoad = kQuitWaitsForRecording - std::chrono::seconds(10);
const std::string kRegister = "/api/desktop/recordings/register-segment";
const std::string kRefresh = "/api/desktop/auth/refresh";

// Waits for `done` to hold, for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Process-wide flags a quit test changes, put back for the next test.
struct QuitFlags {
  ~QuitFlags() {
    QUITTING = false;
    HIDDEN_TO_TRAY = false;
    BACKGROUND_WORK_WHEN_HIDDEN = false;
  }
};

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    app->run_inline = true;
    app->state().manage(state);
    app->state().manage(std::make_shared<AppUploadState>(
        AppUploadState{upload::UploadWorker::without_thread(), data.path(), api, kAppSegmentSeconds, kFirstFrameUnderLoad}));
  }
  ~Recorder() override {
    // A test that failed half-way still ends its recording.
    if (auto session = state->session) (void)finalize_session(*session, now_ms());
  }

  // Runs a command the way the shell does and waits for its one answer.
  CommandOutcome call(const std::string& name, const std::string& args = "{}") {
    auto answer = std::make_shared<std::promise<CommandOutcome>>();
    EXPECT_TRUE(dispatch_command(app, name, args, [answer](CommandOutcome o) { answer->set_value(std::move(o)); }));
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return future.get();
  }

  std::vector<upload::UploadJob> jobs() {
    auto listed = upload::list_jobs(data.path());
    EXPECT_TRUE(listed) << listed.error();
    auto out = listed ? *listed : std::vector<upload::UploadJob>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.segment_index < b.segment_index; });
    return out;
  }

  std::shared_ptr<RecordingSession> session() {
    auto guard = state->lock();
    return guard.session();
  }

  Xvfb xvfb;
  TempDir segments;  // the temporary directory FFmpeg writes into
  TempDir data;      // the application data folder with the upload queue
  ScopedEnv tmpdir{"TMPDIR", segments.path().c_str()};
  ScopedEnv no_override{"KORVELLE_FFMPEG", nullptr};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
  std::shared_ptr<upload::ApiSession> api = std::make_shared<upload::ApiSession>();
};

// Duration of a media file by ffprobe, and its picture size "WxH".
std::pair<double, std::string> probe(const std::string& path) {
  auto out = run_to_end("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_name,width,height:format=duration", "-of",
                                             "default=noprint_wrappers=1", path});
  if (!out || !out->status.success()) return {-1, out ? out->stderr_bytes : out.error()};
  std::map<std::string, std::string> values;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return {std::stod(values["duration"]), values["codec_name"] + " " + values["width"] + "x" + values["height"]};
}

std::size_t index_of(const std::vector<korvelle::testing::RecordedEvent>& events, const std::string& name,
                     std::uint32_t segment) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].name == name && events[i].payload.value("segmentIndex", -1) == static_cast<int>(segment)) return i;
  return events.size();
}

// Permission bits of a file or folder itself (a link is not followed).
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What each open descriptor of a process refers to ("pipe:[123]", "/dev/null", ...).
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// A process's environment as name → value.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(environ, entry, '\0');)
    if (auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  return out;
}

// The guard that watches `child` for this process: a child "sh" with `child` among its
// arguments.
pid_t guard_of(pid_t child) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(sh)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');)
      if (arg == std::to_string(child)) return std::stoi(name);
  }
  return 0;
}

}  // namespace

TEST_F(Recorder, SegmentsAreOwnerOnlyInAPrivateFolderWhateverTheMask) {
  // The usual mask, under which files come out readable by everyone.
  const mode_t old_mask = ::umask(022);
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  const fs::path folder = fs::path(*first).parent_path();
  EXPECT_EQ(folder.parent_path(), segments.path());
  EXPECT_TRUE(folder.filename().string().starts_with("korvelle-recordings-")) << folder;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(stop_native_recording(app));
  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(mode_of(queued[0].local_path), 0600u) << "the remuxed MP4";
  // Only the children ran with the stricter mask.
  EXPECT_EQ(::umask(old_mask), 022u);
}

TEST_F(Recorder, FfmpegAndItsGuardHaveOnlyTheirOwnDescriptorsAndEnvironment) {
  // Descriptors Korvelle holds without close-on-exec, as the web engine holds its
  // sockets and storage files, and variables no child should see.
  TempDir probe;
  const fs::path storage = probe / "web-storage.db";
  const int file_fd = ::open(storage.c_str(), O_CREAT | O_RDWR, 0600);
  int sockets[2], pipe_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(file_fd, 0);
  ScopedEnv secret("KORVELLE_TEST_TOKEN", "access-token-not-for-children");
  const fs::path report = probe / "ffreport.log";
  ScopedEnv ffreport("FFREPORT", ("file=" + report.string()).c_str());
  ScopedEnv preload("LD_LIBRARY_PATH", probe.path().c_str());

  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  const pid_t ffmpeg = session()->active->recording.child.id();
  const pid_t guard = guard_of(ffmpeg);
  ASSERT_GT(guard, 0);

  // What only inheritance can share: this process's pipes, sockets and other kernel
  // objects, and the storage file.
  std::set<std::string> ours;
  for (const auto& [fd, target] : descriptors_of(::getpid()))
    if (target.starts_with("pipe:") || target.starts_with("socket:") || target.starts_with("anon_inode:") ||
        target == storage.string())
      ours.insert(target);
  for (const pid_t pid : {ffmpeg, guard}) {
    const auto theirs = descriptors_of(pid);
    ASSERT_FALSE(theirs.empty()) << pid;
    for (const auto& [fd, target] : theirs) {
      if (fd > 2) EXPECT_EQ(ours.count(target), 0u) << "descriptor " << fd << " (" << target << ") of " << pid;
    }
    EXPECT_TRUE(theirs.at(0).starts_with("pipe:")) << pid;
    EXPECT_EQ(theirs.at(1), "/dev/null") << pid;

    const auto env = environment_of(pid);
    EXPECT_EQ(env.count("KORVELLE_TEST_TOKEN"), 0u) << pid;
    EXPECT_EQ(env.count("FFREPORT"), 0u) << pid;
    EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u) << pid;
    EXPECT_EQ(env.count("KORVELLE_FFMPEG"), 0u) << pid;
    for (const auto& [name, value] : env)
      EXPECT_TRUE(is_child_environment_name(name)) << name << " given to " << pid;
  }
  // The guard holds nothing but its own pipe; FFmpeg has the display it records.
  EXPECT_EQ(descriptors_of(guard).size(), 3u);
  EXPECT_EQ(descriptors_of(guard).at(2), "/dev/null");
  EXPECT_EQ(environment_of(ffmpeg).at("DISPLAY"), xvfb.display());
  EXPECT_EQ(environment_of(ffmpeg).count("PATH"), 1u);

  ASSERT_TRUE(stop_native_recording(app));
  EXPECT_FALSE(fs::exists(report)) << "FFmpeg wrote a report where the environment told it to";
  for (int fd : {file_fd, sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST_F(Recorder, StartThenStopQueuesOneJobWithTheMeasuredDuration) {
  const auto started = now_ms() - 90'400;  // as if the recording had begun 90.4 s ago
  auto answer = call("start_native_recording", R"({"shiftId":"shift-1","serverRecordingId":"rec-1","startedAtMs":)" +
                                                   std::to_string(started) +
                                                   R"(,"preset":null,"allowIdleRecording":null})");
  ASSERT_TRUE(answer.ok) << answer.error();
  const fs::path first = answer.value.get<std::string>();
  EXPECT_EQ(first.parent_path().parent_path(), segments.path());
  EXPECT_TRUE(first.filename().string().ends_with("-000.mkv"));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(call("is_native_recording_active").value, true);
  EXPECT_EQ(count_children("ffmpeg"), 1);
  ASSERT_TRUE(session());
  EXPECT_TRUE(session()->idle_monitor.has_thread());
  EXPECT_EQ(session()->shift_id, "shift-1");

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto before = now_ms();
  auto stopped = call("stop_native_recording");
  const auto after = now_ms();
  ASSERT_TRUE(stopped.ok) << stopped.error();
  EXPECT_EQ(stopped.value.dump(),
            R"({"segmentsAutoQueued":true,"segmentsQueued":1,"fileSizeBytes":0,"mimeType":"video/mp4"})");
  EXPECT_EQ(call("is_native_recording_active").value, false);
  EXPECT_EQ(count_children("ffmpeg"), 0);
  EXPECT_FALSE(fs::exists(first));  // remuxed, moved into the queue, deleted

  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  const auto& job = queued[0];
  EXPECT_GE(job.duration_seconds, (before - started) / 1000);
  EXPECT_LE(job.duration_seconds, (after - started) / 1000);
  EXPECT_EQ(job.segment_index, 0u);
  EXPECT_EQ(job.recording_id, "rec-1");
  EXPECT_EQ(job.shift_id, "shift-1");
  EXPECT_EQ(job.started_at, ms_to_iso_local(started));
  EXPECT_EQ(job.status, upload::JobStatus::Pending);
  // Pictures FFmpeg had taken in are in the file; how many depends on how much of the
  // machine it had, so only their presence is checked.
  auto [seconds, video] = probe(job.local_path);
  EXPECT_GT(seconds, 0.0) << video;
  EXPECT_EQ(video, "h264 1280x720");  // the default preset

  auto events = app->events_named("recording://segment-queued");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (nlohmann::ordered_json{{"segmentIndex", 0}, {"jobId", job.id},
                                               {"durationSeconds", job.duration_seconds}}));
  // Without a service session nothing is registered.
  EXPECT_TRUE(app->events_named("recording://segment-registered").empty());
  EXPECT_TRUE(app->events_named("recording://segment-register-failed").empty());

  EXPECT_EQ(call("stop_native_recording").error(), "No recording is in progress.");
}

TEST_F(Recorder, FinishedSegmentsAreQueuedWhileRecording) {
  ASSERT_FALSE(session_store::save_upload_preferences(data.path(), {false}));
  api->set({"http://127.0.0.1:1", "access", "refresh"});  // nothing listens there
  StartRequest request;
  request.server_recording_id = "rec-9";
  request.started_at_ms = now_ms();
  request.allow_idle_recording = true;
  // Key frames come every two seconds of video whatever the rate; at 30 fps the
  // encoder's look-ahead delays the cut least.
  request.preset = RecordingPresetInput{640, 360, 30, 28};
  auto first = start_native_recording(app, request, CaptureOptions{2});
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(session()->idle_monitor.has_thread());

  // Segment 0 is queued by the watcher once FFmpeg has begun segment 1.
  ASSERT_TRUE(app->wait_for_events("recording://segment-queued", 1, kEventWait));
  auto queued = jobs();
  ASSERT_GE(queued.size(), 1u);
  EXPECT_EQ(queued[0].duration_seconds, 2u);
  EXPECT_EQ(queued[0].recording_id, "rec-9");
  EXPECT_EQ(queued[0].started_at, ms_to_iso_local(*request.started_at_ms));
  EXPECT_EQ(queued[0].ended_at, ms_to_iso_local(*request.started_at_ms + 2000));
  EXPECT_EQ(queued[0].status, upload::JobStatus::Ready);  // automatic upload is off

  // The preference is read for every segment.
  ASSERT_FALSE(session_store::save_upload_preferences(data.path(), {true}));
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(fs::exists(first.value()));
  queued = jobs();
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ((*stopped)["segmentsQueued"], queued.size());
  for (std::size_t i = 1; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].segment_index, i);
    EXPECT_EQ(queued[i].recording_id, "rec-9") << "every segment carries its recording's id";
  }
  EXPECT_EQ(queued.back().status, upload::JobStatus::Pending);
  EXPECT_LE(queued.back().duration_seconds, 2u);

  // Each queued segment tried its registration first, and failed against nothing.
  ASSERT_TRUE(app->wait_for_events("recording://segment-queued", queued.size(), kEventWait));
  auto events = app->events();
  for (std::uint32_t i = 0; i < queued.size(); ++i) {
    auto failed = index_of(events, "recording://segment-register-failed", i);
    ASSERT_LT(failed, events.size()) << "segment " << i;
    EXPECT_EQ(events[failed].payload["jobId"], queued[i].id);
    EXPECT_FALSE(events[failed].payload["error"].get<std::string>().empty());
    EXPECT_LT(failed, index_of(events, "recording://segment-queued", i));
  }
}

TEST_F(Recorder, FfmpegEndingByItselfQueuesTheLastSegmentAndTellsThePage) {
  app->add_window("recording-frame-0");
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pid_t pid;
  {
    std::lock_guard lock(session()->active->mutex);
    pid = session()->active->recording.child.id();
  }
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(app->wait_for_events("recording://stopped", 1, kEventWait));
  std::printf("FFmpeg's end noticed and its segment queued after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count());

  auto events = app->events();
  EXPECT_LT(index_of(events, "recording://segment-queued", 0), events.size());
  EXPECT_EQ(app->events_named("recording://stopped")[0].payload, nullptr);
  // The window may be hidden in the tray: the desktop says it too.
  EXPECT_EQ(app->notifications(), std::vector<std::string>{std::string("Recording stopped|") + kStopNoticeUnexpectedBody});
  EXPECT_FALSE(app->has_window("recording-frame-0"));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_GE(jobs()[0].duration_seconds, 1u);
  EXPECT_FALSE(session()->running->load());

  // The recording stays stored until the page stops it; the stop then finds nothing left.
  EXPECT_EQ(call("is_native_recording_active").value, true);
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["segmentsQueued"], 1);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(count_children("ffmpeg"), 0);
}

// One computer, several accounts: a user signs out with the recording still running,
// and whoever signs in next decides whether it goes on. The same account takes it over;
// another account's sign-in stops it first, queued for the account that recorded it.
TEST_F(Recorder, AnotherAccountSigningInStopsTheRunningRecordingForItsOwner) {
  const auto store = [&](const std::string& user) {
    return call("store_desktop_session", R"({"apiBase":"http://127.0.0.1:1","session":{"accessToken":"at-)" + user +
                                             R"(","refreshToken":"rt-)" + user + R"(","expiresAt":null,"email":")" +
                                             user + R"(@x","userId":")" + user + R"("}})");
  };
  ASSERT_TRUE(store("dana").ok);
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  call("clear_desktop_session");  // signed out, the recording left running

  struct Case {
    const char* user;
    bool goes_on;
  };
  for (const auto& c : {Case{"dana", true}, Case{"erin", false}}) {
    SCOPED_TRACE(c.user);
    ASSERT_TRUE(store(c.user).ok);
    // Answered only once the recording has stopped: the page then finds none to take over.
    EXPECT_EQ(call("is_native_recording_active").value, c.goes_on);
    EXPECT_EQ(count_children("ffmpeg"), c.goes_on ? 1 : 0);
  }
  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].owner_user_id, "dana");
  EXPECT_EQ(call("list_upload_jobs").value.size(), 0u) << "nothing of it is Erin's";
  // A later sign-in of Dana's own finds nothing running and nothing stopped.
  ASSERT_TRUE(store("dana").ok);
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(Recorder, TwoStartsAtOnceLeaveOneRecording) {
  std::latch go(2);
  auto racer = [&] {
    go.arrive_and_wait();
    return start_native_recording(app, StartRequest{});
  };
  auto a = std::async(std::launch::async, racer);
  auto b = std::async(std::launch::async, racer);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value()) << (ra ? *ra : ra.error()) << " / " << (rb ? *rb : rb.error());
  EXPECT_EQ((ra ? rb : ra).error(), "A recording is already in progress.");
  EXPECT_EQ(count_children("ffmpeg"), 1);  // the loser stopped and reaped its own
  EXPECT_EQ(count_children("sh"), 2);      // guards: the X server's and the recording's
  // The loser removed the segment file its FFmpeg had begun: only the winner's remain.
  const fs::path winner = ra ? *ra : *rb;
  const std::string prefix = winner.filename().string().substr(0, winner.filename().string().size() - 7);
  for (const auto& entry : fs::directory_iterator(winner.parent_path()))
    EXPECT_TRUE(entry.path().filename().string().starts_with(prefix)) << entry.path() << " is not " << prefix;

  // A start while one is stored fails before it starts anything.
  EXPECT_EQ(start_native_recording(app, StartRequest{}).error(), "A recording is already in progress.");
  EXPECT_EQ(count_children("ffmpeg"), 1);
  ASSERT_TRUE(stop_native_recording(app));
  EXPECT_EQ(count_children("ffmpeg"), 0);
  EXPECT_EQ(count_children("sh"), 1);
}

TEST_F(Recorder, TinyLastSegmentIsLeftInPlace) {
  ScopedEnv ffmpeg("KORVELLE_FFMPEG", (kFixtures / "tiny_segment.sh").c_str());
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["segmentsQueued"], 0);
  EXPECT_EQ(fs::file_size(*first), 100u);
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(app->events_named("recording://segment-queued").empty());
}

TEST_F(Recorder, PercentSignInTheTemporaryFolderIsTakenLiterally) {
  const auto folder = segments / "rate 100%";
  fs::create_directories(folder);
  ScopedEnv percent("TMPDIR", folder.c_str());
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(fs::path(*first).parent_path().parent_path(), folder);
  EXPECT_TRUE(fs::exists(*first));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["segmentsQueued"], 1);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_FALSE(fs::exists(*first));
}

TEST_F(Recorder, StopIsNotTakenForFfmpegEndingByItself) {
  StartRequest request;
  request.allow_idle_recording = true;
  auto first = start_native_recording(app, request);
  ASSERT_TRUE(first) << first.error();
  auto recording = session();
  {
    // A stop holds the capture's lock while FFmpeg ends. The watcher's next check of
    // FFmpeg comes meanwhile and waits for that lock.
    std::lock_guard lock(recording->active->mutex);
    std::this_thread::sleep_for(kWatchInterval + std::chrono::seconds(1));
    recording->running->store(false);
    ASSERT_TRUE(stop_recording_child(recording->active->recording));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watcher looks at the ended FFmpeg
  auto stopped = stop_native_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["segmentsQueued"], 1);
  EXPECT_TRUE(app->events_named("recording://stopped").empty()) << "a normal stop reported as FFmpeg's own end";
}

TEST_F(Recorder, BadDisplayGivesFfmpegsExitMessage) {
  ScopedEnv display("DISPLAY", ":424242");
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("FFmpeg exited immediately (exit status: 1). ")) << first.error();
  EXPECT_NE(first.error().find("Cannot open display :424242"), std::string::npos) << first.error();
  EXPECT_FALSE(session());
  EXPECT_EQ(count_children("ffmpeg"), 0);
}

TEST_F(Recorder, PermissionCommandsAnswerTrueOnX11) {
  EXPECT_EQ(call("check_screen_permission").value, true);
  EXPECT_EQ(call("request_screen_permission_cmd").value, true);
  EXPECT_EQ(call("start_native_recording", R"({"preset":{"width":"wide"}})").error().rfind("invalid args `preset`", 0),
            0u);
}

TEST_F(Recorder, OnWaylandPermissionIsAScreenCastPortalThatAnswers) {
  // The fake desktop has no portal on its session bus.
  ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(call("check_screen_permission").value, false);
  EXPECT_EQ(call("request_screen_permission_cmd").value, false);
  const auto refused = call("start_native_recording", R"({"allowIdleRecording":true})");
  EXPECT_EQ(refused.error(), kNoScreenCastPortalText);
  EXPECT_EQ(session(), nullptr);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(Recorder, FfmpegClosesItsSegmentWhenKorvelleDies) {
  // FFmpeg outlives the dying program; as the nearest subreaper this test inherits it.
  // Its guard sends it exactly one SIGTERM, on which it finishes the file and ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto out = run_to_end(fs::read_symlink("/proc/self/exe"), {kDyingRecorderArg});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stdout_bytes : out.error());
  std::istringstream answer(out->stdout_bytes);
  pid_t ffmpeg;
  std::string segment;
  ASSERT_TRUE(answer >> ffmpeg >> segment) << out->stdout_bytes;

  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 300 && reaped == 0; ++i) {
    reaped = ::waitpid(ffmpeg, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The guard that signalled FFmpeg was orphaned too; it ends right after its signal.
  pid_t guard = 0;
  for (int i = 0; i < 100 && guard <= 0; ++i) {
    guard = ::waitpid(-1, nullptr, WNOHANG);
    if (guard <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_GT(guard, 0);
  ASSERT_EQ(reaped, ffmpeg) << "FFmpeg went on recording after Korvelle died";
  // Ended by its own handling of SIGTERM, not by the signal's default action.
  EXPECT_EQ(ExitStatus::from_wait_status(status).to_string(), "exit status: 255");
  auto [seconds, video] = probe(segment);
  EXPECT_GT(seconds, 0.0) << video;
  EXPECT_EQ(video, "h264 1280x720");
}

TEST_F(Recorder, QuitFinalizesARunningRecording) {
  app->add_window("main");
  auto first = start_native_recording(app, StartRequest{});
  ASSERT_TRUE(first) << first.error();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  quit_application(app);
  QUITTING = false;  // the flag is process-wide; later tests start afresh
  EXPECT_FALSE(session());
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].segment_index, 0u);
  EXPECT_EQ(count_children("ffmpeg"), 0);
  EXPECT_FALSE(app->has_window("main"));
  EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
}

// --- Stop, start and quit meeting ----------------------------------------------------------

TEST_F(Recorder, QuitDuringAStopWaitsForTheLastSegment) {
  struct Case {
    const char* name;
    std::function<void()> during_stop;
    bool quits;
  };
  const std::vector<Case> cases = {
      // The automatic quit check the upload worker runs at the end of a pass, with the
      // window hidden to the tray and no upload pending: a stop under way is recording
      // work. Once the stop has queued its segment, that upload is pending, so the
      // application stays.
      {"automatic quit", [&] { tray::maybe_auto_quit_if_idle(app); }, false},
      // The tray's Exit, or SIGTERM: the quit goes ahead once the stop has queued.
      {"exit", [&] { quit_application(app); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitFlags flags;
    app->add_window("main");
    const auto before = jobs().size();
    const auto exits = app->exit_requests().size();
    StartRequest request;
    request.allow_idle_recording = true;
    ASSERT_TRUE(start_native_recording(app, request));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    HIDDEN_TO_TRAY = true;
    BACKGROUND_WORK_WHEN_HIDDEN = true;

    auto stopping = std::async(std::launch::async, [&] { return stop_native_recording(app); });
    ASSERT_TRUE(wait_until([&] { return !session(); }));  // the stop has taken the recording
    c.during_stop();
    if (c.quits) {
      // The process would end now: the segment must be queued and FFmpeg gone.
      EXPECT_EQ(app->exit_requests().size(), exits + 1);
      EXPECT_EQ(jobs().size(), before + 1);
      EXPECT_EQ(count_children("ffmpeg"), 0);
    }
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["segmentsQueued"], 1);
    EXPECT_EQ(jobs().size(), before + 1);
    if (!c.quits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a quit would run on a thread of its own
      EXPECT_EQ(app->exit_requests().size(), exits) << "quit while the last segment was still being stopped";
    }
  }
}

TEST_F(Recorder, QuitDuringAStartEndsTheNewRecordingAndQueuesIt) {
  QuitFlags flags;
  app->add_window("main");
  StartRequest request;
  request.allow_idle_recording = true;
  request.preset = RecordingPresetInput{640, 360, 30, 28};
  CaptureOptions options;
  options.first_frame_wait = kFirstFrameUnderLoad;
  auto starting = std::async(std::launch::async, [&] { return start_native_recording(app, request, options); });
  // The start is under way once its FFmpeg runs; nothing is stored yet.
  ASSERT_TRUE(wait_until([] { return count_children("ffmpeg") == 1; }));
  ASSERT_FALSE(session());
  quit_application(app);
  auto started = starting.get();
  EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
  EXPECT_EQ(count_children("ffmpeg"), 0) << "FFmpeg went on recording after the quit";
  EXPECT_FALSE(session());
  if (!started) {
    EXPECT_EQ(started.error(), kQuittingText);
  }
  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u) << "what the start captured is queued";
  EXPECT_EQ(queued[0].segment_index, 0u);

  // Once the quit has begun, no recording starts.
  EXPECT_EQ(start_native_recording(app, request).error(), kQuittingText);
  EXPECT_EQ(count_children("ffmpeg"), 0);
}

// --- The service during the watcher's work ----------------------------------------------------

TEST_F(Recorder, OddServiceAnswerDoesNotStopTheWatcher) {
  // 2xx answers that are neither JSON nor UTF-8: the error text quotes the odd byte.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> answers;
  };
  const std::vector<Case> cases = {
      {"register-segment", {{kRegister, {200, "\xff\xfe not json"}}}},
      {"refresh", {{kRegister, {401, R"({"error":"expired"})"}}, {kRefresh, {201, "\xc3("}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer service;
    for (const auto& [path, reply] : c.answers) service.on("POST", path, [reply](const httplib::Request&) { return reply; });
    api->set({service.base(), "access", "refresh"});
    app->clear_events();
    const auto before = jobs().size();
    StartRequest request;
    request.allow_idle_recording = true;
    request.preset = RecordingPresetInput{640, 360, 30, 28};
    auto first = start_native_recording(app, request, CaptureOptions{2});
    ASSERT_TRUE(first) << first.error();
    // Segment 1 follows segment 0: the watcher lived through the first odd answer.
    ASSERT_TRUE(app->wait_for_events("recording://segment-queued", 2, kEventWait));
    auto stopped = stop_native_recording(app);
    ASSERT_TRUE(stopped) << stopped.error();
    const auto queued = jobs().size() - before;
    EXPECT_EQ((*stopped)["segmentsQueued"], queued);
    EXPECT_FALSE(fs::exists(*first));
    ASSERT_TRUE(app->wait_for_events("recording://segment-queued", queued, kEventWait));
    auto failures = app->events_named("recording://segment-register-failed");
    ASSERT_EQ(failures.size(), queued);
    for (const auto& failure : failures) {
      const auto error = failure.payload["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with("error decoding response body: ")) << error;
      EXPECT_NE(error.find("\uFFFD"), std::string::npos) << error;
    }
  }
}

TEST_F(Recorder, StopAndQuitDoNotWaitForTheService) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"stop", [&] { ASSERT_TRUE(stop_native_recording(app)); }},
      {"quit", [&] { quit_application(app); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitFlags flags;
    ScriptedServer service;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    service.on("POST", kRegister, [answered](const httplib::Request&) {
      answered.wait();  // the service keeps the registration waiting
      return Reply{200, R"({"recording":{"id":"rec-7"}})"};
    });
    api->set({service.base(), "access", "refresh"});
    app->clear_events();
    const auto before = jobs().size();
    StartRequest request;
    request.allow_idle_recording = true;
    ASSERT_TRUE(start_native_recording(app, request));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    auto ending = std::async(std::launch::async, c.end);
    const bool ended = ending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool registering = wait_until([&] { return !service.requests_to("POST", kRegister).empty(); });
    answer.set_value();
    ending.get();
    EXPECT_TRUE(ended) << "waited for the service";
    EXPECT_EQ(jobs().size(), before + 1);
    EXPECT_TRUE(registering);

    // The registration goes on by itself, and the page hears of it in the usual order.
    ASSERT_TRUE(app->wait_for_events("recording://segment-queued", 1, kEventWait));
    auto events = app->events();
    const auto registered = index_of(events, "recording://segment-registered", 0);
    ASSERT_LT(registered, events.size());
    EXPECT_EQ(events[registered].payload["recordingId"], "rec-7");
    EXPECT_LT(registered, index_of(events, "recording://segment-queued", 0));
  }
}

TEST(MsToIsoLocal, UsesTheLocalZone) {
  ScopedEnv tz("TZ", "CET-1");  // UTC+01:00 without daylight saving
  ::tzset();
  EXPECT_EQ(ms_to_iso_local(0), "1970-01-01T01:00:00");
  EXPECT_EQ(ms_to_iso_local(1'741'079'100'999), "2025-03-04T10:05:00");
}
