// Recording a Wayland desktop below the portal: which session this is, the portal's
// restore token on disk and in the requests, the portal source's refusals, and FFmpeg
// fed raw frames through its descriptor 3 by the real encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_session.h"
#include "fake_app.h"
#include "recorder/capture.h"
#include "recorder/capture_portal.h"
#include "recorder/ffmpeg.h"
#include "recorder/pipewire_feed.h"
#include "recorder/process.h"
#include "scoped_env.h"
#include "temp_dir.h"

using namespace korvelle;
using namespace korvelle::recorder;
using korvelle::testing::FakeApp;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(DesktopSession, FromTheSessionTypeThenTheWaylandDisplay) {
  struct Case {
    const char* type;
    const char* wayland_display;
    DesktopSession expected;
  };
  const Case cases[] = {
      {"wayland", nullptr, DesktopSession::Wayland},
      {"wayland", "", DesktopSession::Wayland},
      {"x11", "wayland-0", DesktopSession::X11},  // an X session with a nested compositor's socket set
      {nullptr, "wayland-0", DesktopSession::Wayland},
      {"tty", "wayland-0", DesktopSession::Wayland},
      {"", "wayland-0", DesktopSession::Wayland},
      {nullptr, nullptr, DesktopSession::X11},
      {nullptr, "", DesktopSession::X11},
      {"tty", nullptr, DesktopSession::X11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_session_from(c.type, c.wayland_display), c.expected)
        << (c.type ? c.type : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
}

TEST(DesktopSession, TheShellGoesThroughXWaylandOnlyWhenItIsThereAndNothingElseWasChosen) {
  EXPECT_TRUE(shell_through_xwayland(DesktopSession::Wayland, nullptr, ":1"));
  EXPECT_TRUE(shell_through_xwayland(DesktopSession::Wayland, "", ":1"));
  EXPECT_FALSE(shell_through_xwayland(DesktopSession::Wayland, "wayland", ":1"));  // the user's choice stands
  EXPECT_FALSE(shell_through_xwayland(DesktopSession::Wayland, nullptr, nullptr));  // no XWayland
  EXPECT_FALSE(shell_through_xwayland(DesktopSession::Wayland, nullptr, ""));
  EXPECT_FALSE(shell_through_xwayland(DesktopSession::X11, nullptr, ":1"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RestoreToken, KeptOwnerOnlyAndReadBack) {
  TempDir data;
  EXPECT_EQ(load_restore_token(data.path()), std::nullopt);
  save_restore_token(data.path(), "0d8f3a5e-8c1b-4f54-b2a4-6f1f6c1de0aa");
  EXPECT_EQ(load_restore_token(data.path()), "0d8f3a5e-8c1b-4f54-b2a4-6f1f6c1de0aa");
  EXPECT_EQ(mode_of(restore_token_path(data.path())), 0600u);
  save_restore_token(data.path(), "second");
  EXPECT_EQ(load_restore_token(data.path()), "second");
  // A desktop that gives no token makes Korvelle forget the old one.
  save_restore_token(data.path(), std::nullopt);
  EXPECT_FALSE(fs::exists(restore_token_path(data.path())));
}

TEST(RestoreToken, WhatIsNotATokenOfOurOwnIsNotPassedOn) {
  TempDir data;
  TempDir elsewhere;
  const auto path = restore_token_path(data.path());
  const std::map<std::string, std::string> contents = {
      {"empty", ""},
      {"two words", "abc def"},
      {"a control character", "abc\x01"},
      {"too long", std::string(300, 'a')},
      {"a second line", "abc\nrm -rf /\n"},
  };
  for (const auto& [what, text] : contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(load_restore_token(data.path()), std::nullopt) << what;
  }
  // A link planted in its place names someone else's file.
  fs::remove(path);
  std::ofstream(elsewhere.path() / "token") << "planted";
  fs::create_symlink(elsewhere.path() / "token", path);
  EXPECT_EQ(load_restore_token(data.path()), std::nullopt);
  // Saving replaces the link, and never writes through it.
  save_restore_token(data.path(), "fresh");
  EXPECT_EQ(load_restore_token(data.path()), "fresh");
  std::ifstream planted(elsewhere.path() / "token");
  std::string left;
  std::getline(planted, left);
  EXPECT_EQ(left, "planted");
}

// A desktop whose portal answers as the test says, and which records every request.
class CastApp : public FakeApp {
 public:
  std::function<Result<ScreenCastGrant>(const ScreenCastRequest&)> answer;
  std::vector<std::optional<std::string>> tokens_asked;
  std::vector<std::string> closed;
  bool screen_cast_available() override { return true; }
  Result<ScreenCastGrant> open_screen_cast(const ScreenCastRequest& request) override {
    tokens_asked.push_back(request.restore_token);
    return answer(request);
  }
  void close_screen_cast(const std::string& session) override { closed.push_back(session); }
};

// A grant whose PipeWire connection leads nowhere: a socket whose peer is gone.
ScreenCastGrant dead_grant(std::string session, std::optional<std::string> token) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  ScreenCastGrant grant;
  grant.pipewire = UniqueFd(pair[0]);
  grant.node_id = 42;
  grant.width = 1280;
  grant.height = 720;
  grant.restore_token = std::move(token);
  grant.session = std::move(session);
  return grant;
}

TEST(PortalSource, PassesTheStoredTokenAndKeepsTheOneEachGrantGives) {
  TempDir data;
  auto app = std::make_shared<CastApp>();
  save_restore_token(data.path(), "first-token");
  app->answer = [](const ScreenCastRequest&) -> Result<ScreenCastGrant> {
    return dead_grant("/org/freedesktop/portal/desktop/session/1_2/korvelle1", "second-token");
  };
  auto source = portal_capture_source(app, data.path());
  const auto preset = effective_preset({1280, 720, 5.0, 28});
  auto opened = source->open("/usr/bin/ffmpeg", preset);
  // The stream cannot be read here; the token the desktop gave is kept all the same,
  // and the session the portal opened is closed.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("The screen cast could not be read") ||
              opened.error() == "The screen cast sent no picture.")
      << opened.error();
  ASSERT_EQ(app->tokens_asked.size(), 1u);
  EXPECT_EQ(app->tokens_asked[0], "first-token");
  EXPECT_EQ(load_restore_token(data.path()), "second-token");
  EXPECT_EQ(app->closed, std::vector<std::string>{"/org/freedesktop/portal/desktop/session/1_2/korvelle1"});
  (void)source->open("/usr/bin/ffmpeg", preset);
  EXPECT_EQ(app->tokens_asked.at(1), "second-token");
}

TEST(PortalSource, ARefusalIsTheStartsErrorAndChangesNothing) {
  TempDir data;
  auto app = std::make_shared<CastApp>();
  save_restore_token(data.path(), "kept-token");
  for (const char* text : {kScreenCastCancelledText, kScreenCastTimedOutText, kScreenCastFailedText}) {
    app->answer = [text](const ScreenCastRequest&) -> Result<ScreenCastGrant> { return fail(text); };
    auto started = start_recording(*portal_capture_source(app, data.path()), {1280, 720, 5.0, 28});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), text);
  }
  EXPECT_EQ(load_restore_token(data.path()), "kept-token");
  EXPECT_TRUE(app->closed.empty());  // no session was granted, none to close
}

TEST(Spawn, HandsExactlyTheChosenDescriptorAsThree) {
  int frames[2];
  ASSERT_EQ(::pipe2(frames, O_CLOEXEC), 0);
  int unrelated[2];
  ASSERT_EQ(::pipe(unrelated), 0);  // inheritable, and still kept back
  SpawnOptions options;
  options.pipe_stdout = true;
  options.fd3 = frames[0];
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "cat <&3; echo; ls /proc/$$/fd | sort -n | tr '\\n' ' '"}, options);
  ASSERT_TRUE(child) << child.error();
  ::close(frames[0]);
  ASSERT_FALSE(write_all(frames[1], "frame bytes"));
  ::close(frames[1]);
  const auto out = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(out, "frame bytes\n0 1 2 3 ");
  ::close(unrelated[0]);
  ::close(unrelated[1]);
}

// A source whose feed writes one grey 640×360 picture a second, as a still screen's
// cast does, until FFmpeg stops reading or the feed ends.
class StillScreenSource : public CaptureSource {
 public:
  struct Feed : CaptureFeed {
    std::thread writer;
    std::atomic<bool> stop{false};
    std::atomic<int> ends{0};
    UniqueFd out;
    void start(UniqueFd frames) override {
      out = std::move(frames);
      writer = std::thread([this] {
        const std::string picture(640 * 360 * 4, '\x80');
        while (!stop) {
          if (write_all(out.get(), picture)) return;
          for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    void end() override {
      ++ends;
      stop = true;
      if (writer.joinable()) writer.join();
      out.reset();
    }
    ~Feed() override { end(); }
  };
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  Result<CaptureInput> open(const fs::path&, const EffectivePreset&) override {
    return CaptureInput{rawvideo_input_args({640, 360, "bgr0"}), feed, "no frames"};
  }
};

TEST(FedCapture, AStillScreenGivesTheSteadyRateAtThePresetsSize) {
  TempDir segments;
  ScopedEnv tmpdir("TMPDIR", segments.path().c_str());
  ScopedEnv no_override("KORVELLE_FFMPEG", nullptr);
  StillScreenSource source;
  auto started = start_recording(source, {1280, 720, 5.0, 28});
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  const auto capture_id = started->capture_id;
  ASSERT_TRUE(stop_recording_child(*started));
  EXPECT_GE(source.feed->ends.load(), 1) << "the feed outlived FFmpeg";

  const auto mkv = segment_mkv_path(capture_id, 0);
  auto out = run_to_end("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                             "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                                             mkv.string()});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  std::map<std::string, std::string> values;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(values["width"] + "x" + values["height"], "1280x720");
  // About four seconds at five frames a second from one picture a second: the gaps
  // are filled, not squeezed out (without the clock's stamps it would be about 4).
  const int frames = std::stoi(values["nb_read_frames"]);
  EXPECT_GE(frames, 14);
  EXPECT_LE(frames, 26);
  remove_capture_segments(capture_id);
}

}  // namespace
