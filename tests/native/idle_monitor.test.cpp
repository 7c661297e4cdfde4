// The idle monitor with stand-in idle signals (the fake shell answers "locked" and
// "display asleep" as the test sets them), and the macOS `ioreg` reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_app.h"
#include "idle_monitor.h"
#include "idle_probe.h"
#include "recorder/recording_session.h"
#include "state.h"
#include "temp_dir.h"
#include "tray.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
using korvelle::testing::TempDir;
namespace im = korvelle::idle_monitor;

namespace {

// An upper bound, not a delay: the wait returns as soon as the event is there, so a generous value
// costs time only when a test fails.
constexpr auto kWait = std::chrono::seconds(10);

// A fake shell with the managed state of a started app and a recording whose capture
// is already gone (nothing left to finalize); `last_queued` segments were queued.
struct Fixture {
  // The default of -1 means that nothing was queued. The reported count is the last index plus
  // one: -1 gives 0 and 2 gives 3.
  explicit Fixture(int last_queued_index = -1) {
    // Nothing here calls run_tasks, so posted work has to run on the thread that posts it. Set
    // before a monitor exists, because the flag is read without a lock.
    app->run_inline = true;
    // The first window has to survive an idle stop, the second has to be closed by it.
    app->add_window("main");
    app->add_window("recording-frame-0");
    app->state().manage(state);
    app->state().manage(std::make_shared<AppUploadState>(
        AppUploadState{upload::UploadWorker::without_thread(), data.path(), std::make_shared<upload::ApiSession>()}));
    last_queued = std::make_shared<std::atomic<std::int32_t>>(last_queued_index);
    running = std::make_shared<std::atomic<bool>>(true);
  }
  // Joins a monitor that is still running before the members it works with are destroyed. The
  // local pointer keeps the session alive during the join. After an idle stop the state holds no
  // session and there is nothing to join.
  ~Fixture() {
    if (auto s = state->session) s->idle_monitor.stop_and_join();
  }
  // Stores a recording with a started monitor, as the start command does.
  void start_recording() {
    // Held until the session is stored, so code that goes through lock() cannot see the moment
    // when the monitor already runs but the state has no recording yet.
    auto guard = state->lock();
    // The last two values are shared with the fixture, which lets a test read `running` after the
    // session itself is gone.
    guard.session() = std::make_shared<recorder::RecordingSession>(recorder::RecordingSession{
        std::nullopt, im::IdleMonitor::start(app), 0, std::nullopt, nullptr, last_queued, running});
  }
  // The temporary guard lives to the end of the expression, so the comparison is made under the
  // lock.
  bool recording() { return state->lock().session() != nullptr; }

  TempDir data;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
  std::shared_ptr<std::atomic<std::int32_t>> last_queued;
  std::shared_ptr<std::atomic<bool>> running;
};

}  // namespace

TEST(IdleMonitor, LockedScreenOrSleepingDisplayStopsTheRecordingAndTellsThePage) {
  struct Case {
    bool locked, asleep;
    const char* reason;
    const char* body;
  };
  // The third row has both signals on: the lock decides the reason and the text.
  for (const auto& c : {Case{true, false, "screen_locked", im::kLockedBody}, Case{false, true, "display_off", im::kDisplayOffBody},
                        Case{true, true, "screen_locked", im::kLockedBody}}) {
    SCOPED_TRACE(c.reason);
    Fixture f(2);  // segments 0, 1 and 2 were queued
    f.start_recording();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(f.recording());  // nothing idle yet
    // Set before the display flag, so a check that falls between the two stores in the third row
    // still finds the reason "screen_locked".
    f.app->locked = c.locked;
    f.app->display_asleep = c.asleep;
    ASSERT_TRUE(f.app->wait_for_events("recording://idle-stop", 1, kWait));
    // The notification and the closing of the frames follow the event.
    for (int i = 0; i < 500 && f.app->notifications().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto event = f.app->events_named("recording://idle-stop")[0];
    // The comparison is sensitive to key order, so "reason" has to come first. The 3 is the last
    // queued index 2 plus one.
    EXPECT_EQ(event.payload, (nlohmann::ordered_json{{"reason", c.reason}, {"segmentsQueued", 3}}));
    EXPECT_FALSE(f.recording());
    EXPECT_FALSE(f.running->load());
    EXPECT_EQ(f.app->notifications(), std::vector<std::string>{std::string("Recording stopped|") + c.body});
    EXPECT_FALSE(f.app->has_window("recording-frame-0"));
    EXPECT_TRUE(f.app->has_window("main"));
  }
}

TEST(IdleMonitor, RecordingStartedWhileLockedStopsAtTheFirstCheck) {
  Fixture f;
  f.app->locked = true;
  const auto start = std::chrono::steady_clock::now();
  f.start_recording();
  ASSERT_TRUE(f.app->wait_for_events("recording://idle-stop", 1, kWait));
  // Less than one interval from before the start shows that the first check does not wait for a
  // full pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, im::kCheckInterval);
  EXPECT_EQ(f.app->events_named("recording://idle-stop")[0].payload["segmentsQueued"], 0);
}

// Where the desktop announces a lock, the monitor asks only every kSlowCheckInterval, and
// an announcement brings a check at once.
TEST(IdleMonitor, AnAnnouncementBringsACheckAtOnceWhereTheRoundIsSlow) {
  Fixture f;
  // Set before the start so that the first pause is already the slow one.
  f.app->signals_watched = true;
  f.start_recording();
  // Waits up to five seconds for the first check and then insists on exactly one, so that the lock
  // set below cannot have been seen yet.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && f.app->idle_checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f.app->idle_checks == 1;
  }());
  f.app->locked = true;
  // Longer than the ordinary interval: a monitor on the fast round would have asked again by now
  // and stopped the recording.
  std::this_thread::sleep_for(im::kCheckInterval + std::chrono::milliseconds(500));
  EXPECT_TRUE(f.recording());  // not asked again yet
  EXPECT_EQ(f.app->idle_checks, 1);
  f.app->idle_signal();
  ASSERT_TRUE(f.app->wait_for_events("recording://idle-stop", 1, kWait));
  EXPECT_EQ(f.app->events_named("recording://idle-stop")[0].payload["reason"], "screen_locked");
  EXPECT_FALSE(f.recording());
}

TEST(IdleMonitor, StopFlagEndsTheMonitorWithoutTouchingTheRecording) {
  Fixture f;
  f.start_recording();
  auto session = f.state->lock().session();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  // The session stays in the state, so the fixture's destructor makes this call a second time; it
  // has to be repeatable.
  session->idle_monitor.stop_and_join();  // cuts the pause short
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  f.app->locked = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(f.recording());
  EXPECT_TRUE(f.app->events_named("recording://idle-stop").empty());
  EXPECT_TRUE(f.app->notifications().empty());
}

TEST(IdleMonitor, AStopThatTookTheSessionFirstLeavesNothingToDo) {
  Fixture f;
  f.start_recording();
  std::shared_ptr<recorder::RecordingSession> taken;
  {
    auto guard = f.state->lock();
    // Empties the state's pointer under the lock, while `taken` keeps the session and its running
    // monitor alive.
    taken = std::move(guard.session());
  }
  f.app->locked = true;
  // Read after the lock flag is set, so the next check sees a locked screen. Waiting for two more
  // matters: the second can begin only when the first has run to its end, and an unwanted stop
  // would have shown by then.
  const int checks = f.app->idle_checks;
  ASSERT_TRUE([&] {  // the monitor keeps checking and finds no recording to stop
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (f.app->idle_checks >= checks + 2) return true;
    return false;
  }());
  EXPECT_TRUE(f.app->events_named("recording://idle-stop").empty());
  EXPECT_TRUE(f.app->notifications().empty());
  // The fixture's destructor finds no session in the state, so the monitor has to be joined here.
  taken->idle_monitor.stop_and_join();
}

TEST(IdleMonitor, DisabledMonitorHasNoThreadAndIsStopped) {
  auto monitor = im::IdleMonitor::disabled();
  EXPECT_FALSE(monitor.has_thread());
  EXPECT_TRUE(monitor.stop->is_set());
}

TEST(IdleMonitor, WindowClosedDuringTheRecordingLetsTheAppQuitAfterAnIdleStop) {
  // These flags belong to the whole process and outlive a test, so one is reset before and the
  // three are put back at the end.
  QUITTING = false;
  Fixture f;
  f.start_recording();
  HIDDEN_TO_TRAY = true;
  BACKGROUND_WORK_WHEN_HIDDEN = true;
  f.app->display_asleep = true;
  ASSERT_TRUE(f.app->wait_for_events("recording://idle-stop", 1, kWait));
  // The exit request follows the event, hence a wait of up to two seconds.
  for (int i = 0; i < 200 && f.app->exit_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.app->exit_requests(), std::vector<int>{0});
  EXPECT_EQ(f.app->tooltip(), "Korvelle");
  QUITTING = false;
  HIDDEN_TO_TRAY = false;
  BACKGROUND_WORK_WHEN_HIDDEN = false;
}

// The value has to be the one that belongs to the key: in the compact unlocked row another key on
// the same line says Yes, and the answer is still no. Output without the key reads as unlocked.
TEST(IoregReading, TheFirstLineWithTheKeyDecides) {
  struct Case {
    const char* name;
    const char* output;
    bool locked;
  };
  const Case cases[] = {
      // Inside the console users' dictionary ioreg writes no spaces round "=".
      {"locked, compact", "+-o Root  <class IORegistryEntry>\n    {\n      \"IOConsoleUsers\" = ({\"CGSSessionScreenIsLocked\"=Yes,\"kCGSSessionOnConsoleKey\"=Yes})\n", true},
      {"unlocked, compact", "  \"IOConsoleUsers\" = ({\"CGSSessionScreenIsLocked\"=No,\"kCGSSessionOnConsoleKey\"=Yes})\n", false},
      {"locked, top level", "  | \"CGSSessionScreenIsLocked\" = Yes\n", true},
      {"unlocked", "  | \"CGSSessionScreenIsLocked\" = No\n", false},
      {"no key", "+-o Root\n  {\n  }\n", false},
      {"empty", "", false},
      {"first line says no, a later one yes", "\"CGSSessionScreenIsLocked\" = No\n\"CGSSessionScreenIsLocked\" = Yes\n", false},
      {"carriage returns", "x\r\n\"CGSSessionScreenIsLocked\" = Yes\r\n", true},
      {"key on the last line without a line feed", "a\nb \"CGSSessionScreenIsLocked\" = Yes", true},
      {"yes elsewhere, key later", "\"Other\" = Yes\n\"CGSSessionScreenIsLocked\" = No\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_probe::ioreg_says_locked(c.output), c.locked) << c.name;
}
