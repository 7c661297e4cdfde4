// The tray icon as the core describes it, its menu and clicks, hiding on close and the
// automatic quit once the work that ran at close has ended.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app.h"
#include "fake_app.h"
#include "recorder/recording_session.h"
#include "state.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tray.h"
#include "upload/storage.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;

namespace {

// A fake shell after the app's real set-up (data folder, upload worker, state, tray):
// a main window, no recording, an empty upload queue. Puts the process-wide flags back
// afterwards.
struct Started {
  Started() {
    // The flags are process-wide, so an earlier test could have left them set; they go back to
    // false before set-up runs. The main window exists before set-up too, and the recording state
    // is looked up only afterwards, once set-up has registered it.
    QUITTING = false;
    HIDDEN_TO_TRAY = false;
    BACKGROUND_WORK_WHEN_HIDDEN = false;
    app->run_inline = true;
    app->add_window("main");
    EXPECT_FALSE(setup_after_guard(app, "app.test.korvelle"));
    state = app->state().try_get<RecordingState>();
  }
  ~Started() {
    QUITTING = false;
    HIDDEN_TO_TRAY = false;
    BACKGROUND_WORK_WHEN_HIDDEN = false;
  }
  // The last part must equal the id given to setup_after_guard, and the parent is the folder
  // XDG_DATA_HOME names. Otherwise the uploads queued here would land in a folder the app does not
  // count.
  std::filesystem::path data() const { return home / "app.test.korvelle"; }

  // A stored session is what counts as a recording; nothing is captured. The guard is released on
  // return, so a following idle check or close finds the lock free.
  void set_recording(bool on) {
    auto guard = state->lock();
    if (!on) {
      guard.session().reset();
      return;
    }
    guard.session() = std::make_shared<recorder::RecordingSession>(recorder::RecordingSession{
        std::nullopt, idle_monitor::IdleMonitor::disabled(), 0, std::nullopt, nullptr,
        std::make_shared<std::atomic<std::int32_t>>(-1), std::make_shared<std::atomic<bool>>(true)});
  }
  // Queues n small files through the real storage code and returns their job ids in queue order.
  // Each job gets a source file of its own because queuing moves the file away.
  std::vector<std::string> queue_uploads(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const auto source = home / ("segment-" + std::to_string(i) + ".mp4");
      std::ofstream(source) << "video";
      auto job = upload::move_into_pending(data(), source, 60, "2025-01-01T09:00:00", "2025-01-01T09:01:00",
                                           std::nullopt, std::nullopt, i);
      EXPECT_TRUE(job) << job.error();
      ids.push_back(job->id);
    }
    return ids;
  }
  // The job is removed before the end of work is reported, because the report makes the app count
  // the queue again. In the other order the finished job would still be counted and the last one
  // would not lead to a quit.
  void finish_upload(const std::string& id) {
    EXPECT_TRUE(upload::cleanup_job(data(), id));
    app->background_work_ended();  // as the worker reports a finished job
  }
  void close_main() { EXPECT_TRUE(on_window_close_requested(app, "main")); }
  std::size_t shows() const {
    auto calls = app->window_calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "show main"));
  }
  // Waits briefly for the quit sequence's thread to ask for the exit.
  bool quit_requested() {
    // Polls up to 100 times, 10 ms apart, so a true answer returns early while a false one takes
    // about a second. That wait is what gives an unwanted quit time to appear.
    for (int i = 0; i < 100 && app->exit_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !app->exit_requests().empty();
  }

  // Declaration order matters: the folder exists before the variable points at it, and both are in
  // place before the constructor's body runs the set-up. Destruction goes the other way, so the
  // folder is removed last.
  TempDir home;
  ScopedEnv xdg{"XDG_DATA_HOME", home.path().c_str()};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingState> state;
};

}  // namespace

TEST(Tray, IconHasItsIdTooltipAndTwoItemsAndNoMenuOnLeftClick) {
  Started s;
  auto tray = s.app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "korvelle-tray");
  EXPECT_EQ(tray->tooltip, "Korvelle");
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "tray-open");
  EXPECT_EQ(tray->menu[0].label, "Open Korvelle");
  EXPECT_EQ(tray->menu[1].id, "tray-exit");
  EXPECT_EQ(tray->menu[1].label, "Exit");
  EXPECT_FALSE(tray->menu_on_left_click);
  // A second icon is the shell's error, passed up unchanged.
  EXPECT_TRUE(tray::setup_tray(s.app));
}

TEST(Tray, LeftReleaseDoubleClickAndOpenShowTheWindowOtherEventsDoNothing) {
  struct Case {
    const char* name;
    std::function<void(const TrayOptions&)> act;
    bool shows;
  };
  const Case cases[] = {
      {"left release", [](const TrayOptions& t) { t.on_click(TrayClick::LeftRelease); }, true},
      {"left double click", [](const TrayOptions& t) { t.on_click(TrayClick::LeftDoubleClick); }, true},
      {"other button or move", [](const TrayOptions& t) { t.on_click(TrayClick::Other); }, false},
      {"Open Korvelle", [](const TrayOptions& t) { t.on_menu("tray-open"); }, true},
      {"unknown item", [](const TrayOptions& t) { t.on_menu("tray-other"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    s.close_main();
    // Closing with no work leaves BACKGROUND_WORK_WHEN_HIDDEN false, so both flags are set by
    // hand. Only then can the checks below tell an event that clears them from one that leaves
    // them alone.
    HIDDEN_TO_TRAY = true;
    BACKGROUND_WORK_WHEN_HIDDEN = true;
    c.act(*s.app->tray());
    EXPECT_EQ(s.shows(), c.shows ? 1u : 0u);
    // A left release, for instance, gives one show and both flags false; an unknown menu item
    // gives no show and both flags still true.
    EXPECT_EQ(HIDDEN_TO_TRAY.load(), !c.shows);
    EXPECT_EQ(BACKGROUND_WORK_WHEN_HIDDEN.load(), !c.shows);
    EXPECT_TRUE(s.app->exit_requests().empty());
  }
}

TEST(Tray, ExitQuitsOnce) {
  Started s;
  s.app->tray()->on_menu("tray-exit");
  s.app->tray()->on_menu("tray-exit");
  EXPECT_TRUE(s.quit_requested());
  // The exit is asked for on another thread, so a second request could arrive after the first was
  // seen. The pause lets it arrive before the list is compared with exactly one exit, code 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.app->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(s.app->window_labels().empty());
}

TEST(Tray, ShowingFallsBackToAnotherWindowButNeverAFrame) {
  Started s;
  s.app->destroy_window("main");
  s.app->add_window("recording-frame-0");
  tray::show_main_window(s.app);
  EXPECT_TRUE(s.app->window_calls().back().starts_with("destroy"));  // nothing else to show
  s.app->add_window("settings");
  tray::show_main_window(s.app);
  auto calls = s.app->window_calls();
  // Only the last three calls are compared, as earlier ones belong to set-up and the destroyed
  // window. Their order counts: unminimize, show, then focus.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"unminimize settings", "show settings", "focus settings"}));
}

TEST(AutoQuit, ClosedDuringARecordingQuitsWhenItStops) {
  Started s;
  s.set_recording(true);
  s.close_main();
  // The close notes that work was running. This flag is what later allows an idle check to quit
  // the app, and the check made while the session is still there must not use it.
  EXPECT_TRUE(BACKGROUND_WORK_WHEN_HIDDEN);
  EXPECT_EQ(s.app->tooltip(), "Korvelle \u2014 recording");
  tray::maybe_auto_quit_if_idle(s.app);  // still recording
  EXPECT_FALSE(s.quit_requested());
  s.set_recording(false);
  tray::maybe_auto_quit_if_idle(s.app);  // as the stop command does
  EXPECT_TRUE(s.quit_requested());
}

TEST(AutoQuit, ClosedWithThreePendingUploadsQuitsWhenTheLastCompletes) {
  Started s;
  auto ids = s.queue_uploads(3);
  s.close_main();
  EXPECT_EQ(s.app->tooltip(), "Korvelle \u2014 3 upload(s) pending");
  // The count goes from 3 to 1 with these two, and each finish runs the idle check. Only the
  // third, which empties the queue, may end the app.
  s.finish_upload(ids[0]);
  s.finish_upload(ids[1]);
  EXPECT_FALSE(s.quit_requested());
  EXPECT_EQ(s.app->tooltip(), "Korvelle \u2014 1 upload(s) pending");
  s.finish_upload(ids[2]);
  EXPECT_TRUE(s.quit_requested());
}

// Two ways to have no automatic quit: showing the window clears the flag set at close, and a close
// without work never sets it. In both, work ending later must leave the app running.
TEST(AutoQuit, ShowingTheWindowAgainOrClosingWithoutWorkKeepsTheAppRunning) {
  {
    Started s;
    s.set_recording(true);
    s.close_main();
    s.app->tray()->on_click(TrayClick::LeftRelease);
    s.set_recording(false);
    tray::maybe_auto_quit_if_idle(s.app);
    EXPECT_FALSE(s.quit_requested());
  }
  {
    Started s;
    s.close_main();
    EXPECT_FALSE(BACKGROUND_WORK_WHEN_HIDDEN);
    EXPECT_EQ(s.app->tooltip(), "Korvelle");
    s.app->background_work_ended();
    EXPECT_FALSE(s.quit_requested());
  }
}

TEST(AutoQuit, BusyRecordingLockCountsAsRecordingForTheTooltipAndTheClose) {
  Started s;
  s.queue_uploads(1);
  // Held by this same thread across the close, so a close that waited for the lock would hang the
  // test. It has to go on without it and assume a recording.
  std::unique_lock busy(s.state->mutex);
  s.close_main();
  EXPECT_TRUE(BACKGROUND_WORK_WHEN_HIDDEN);
  EXPECT_EQ(s.app->tooltip(), "Korvelle \u2014 recording, 1 upload(s) pending");
}

TEST(Tray, WithoutATrayClosingTheWindowSaysOnceHowToGetItBack) {
  Started s;
  // Switched off only after set-up, so the stored tray handlers can still be called to bring the
  // window back. The second close then must not add a second notification.
  s.app->tray_available_ = false;
  s.close_main();
  s.app->tray()->on_menu("tray-open");
  s.close_main();
  EXPECT_EQ(s.app->notifications(),
            std::vector<std::string>{"Korvelle is still running|Start Korvelle again to bring its window back."});
}
