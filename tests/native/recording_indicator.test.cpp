// The recording frame: one overlay window per display, kept in front by the watcher,
// removed on hiding.
#include <gtest/gtest.h>

#include <thread>

#include "fake_app.h"
#include "recording_indicator/frame_look.h"
#include "recording_indicator/recording_indicator.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
namespace ri = korvelle::recording_indicator;

namespace {

// Two displays side by side: the right one starts at x 1280, where the left one ends, so a frame
// on the wrong display shows up in its x. With run_inline set, queued work runs at once and the
// tests can check right after a call. The main window is there to prove that hiding frames spares
// other windows.
std::shared_ptr<FakeApp> two_display_app() {
  auto app = std::make_shared<FakeApp>();
  app->run_inline = true;
  app->add_window("main");
  app->displays_ = {{0, 0, 1280, 800, 1.0, "left"}, {1280, 0, 1024, 768, 1.0, "right"}};
  return app;
}

// Selects by label prefix, so main drops out. The order is that of window_labels(), and the tests
// compare it as a list, so it matters.
std::vector<std::string> frames(FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& label : app.window_labels())
    if (label.starts_with("recording-frame-")) out.push_back(label);
  return out;
}

// Tests the condition before the clock, so one that already holds passes even with a limit of
// zero, and one that comes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(RecordingFrame, OneClickThroughOverlayPerDisplayCoveringIt) {
  auto app = two_display_app();
  ri::show_recording_indicator(app);
  ASSERT_EQ(frames(*app), (std::vector<std::string>{"recording-frame-0", "recording-frame-1"}));
  for (std::size_t i = 0; i < 2; ++i) {
    // The dereference relies on the ASSERT_EQ above, which ends the test unless both labels exist.
    const auto o = *app->window_options("recording-frame-" + std::to_string(i));
    EXPECT_EQ(o.content, WindowContent::RecordingFrame);  // painted by the shell, no web page
    EXPECT_EQ(o.page, "");
    EXPECT_EQ(o.title, "Korvelle recording frame");  // not the app's name, which tools close by
    EXPECT_EQ(o.geometry.x, app->displays_[i].x);
    EXPECT_EQ(o.geometry.width, app->displays_[i].width);
    EXPECT_EQ(o.geometry.height, app->displays_[i].height);
    EXPECT_TRUE(o.transparent && o.always_on_top && o.visible_on_all_workspaces && o.skip_taskbar && o.ignore_mouse);
    // The window must be created hidden; the call order below shows it only after its overlay
    // settings are in place.
    EXPECT_FALSE(o.decorations || o.focusable || o.visible);
  }
  auto calls = app->window_calls();
  // Settings go on before the show, and configure_overlay is repeated after it.
  const std::vector<std::string> per_frame = {"create recording-frame-1",       "configure_overlay recording-frame-1",
                                              "ignore_mouse recording-frame-1", "on_top recording-frame-1",
                                              "all_workspaces recording-frame-1", "show recording-frame-1",
                                              "configure_overlay recording-frame-1"};
  // std::search wants the seven calls as one unbroken run, so an extra call in between fails the
  // test as surely as a wrong order.
  auto at = std::search(calls.begin(), calls.end(), per_frame.begin(), per_frame.end());
  EXPECT_NE(at, calls.end());
  // The watcher is started and stopped without naming an app, so one left running here would be
  // seen by the running() checks of later tests.
  ri::close_frame_windows(app);
  ri::space_watch::stop();
}

TEST(RecordingFrame, ShowingTwiceLeavesOneFramePerDisplayAndHidingRemovesThemAndTheWatcher) {
  auto app = two_display_app();
  ri::show_recording_indicator(app);
  ri::show_recording_indicator(app);
  EXPECT_EQ(frames(*app).size(), 2u);
  EXPECT_TRUE(ri::space_watch::running());

  // The watcher's slow round re-applies the frames' settings.
  auto refreshes = [&] {
    // The local copy gives begin and end the same container.
    auto calls = app->window_calls();
    return std::count(calls.begin(), calls.end(), "configure_overlay recording-frame-0");
  };
  // The two shows above have already configured the frame, so only a rise over this count proves
  // that the watcher did it.
  const auto before = refreshes();
  EXPECT_TRUE(wait_until([&] { return refreshes() >= before + 1; }, ri::kWatchInterval + std::chrono::seconds(1)));

  ri::close_frame_windows(app);
  ri::space_watch::stop();
  EXPECT_TRUE(frames(*app).empty());
  EXPECT_TRUE(app->has_window("main"));
  // Polled, not checked at once: the watcher may take up to about one interval to notice the stop.
  EXPECT_TRUE(wait_until([] { return !ri::space_watch::running(); }, ri::kWatchInterval + std::chrono::milliseconds(200)));
}

// A frame another program destroyed or unmapped (the shell reports it lost) is put up
// again on its display while the recording runs; after the stop nothing comes back.
TEST(RecordingFrame, ALostFrameComesBackUntilTheStop) {
  auto app = two_display_app();
  ri::show_recording_indicator(app);
  const auto created = [&](const std::string& label) {
    auto calls = app->window_calls();
    return std::count(calls.begin(), calls.end(), "create " + label);
  };
  // The baseline: later counts are totals since the app was made, so one lost frame must take this
  // to exactly 2.
  ASSERT_EQ(created("recording-frame-1"), 1);
  app->window_lost("recording-frame-1");
  EXPECT_EQ(created("recording-frame-1"), 2);
  EXPECT_EQ(created("recording-frame-0"), 1);
  EXPECT_EQ(frames(*app), (std::vector<std::string>{"recording-frame-0", "recording-frame-1"}));
  const auto o = *app->window_options("recording-frame-1");
  // x must be 1280 again; a frame put back on the first display would have 0.
  EXPECT_EQ(o.geometry.x, app->displays_[1].x);
  auto calls = app->window_calls();
  // The replacement ends with the same configure_overlay after the show as a first showing does.
  EXPECT_EQ(calls.back(), "configure_overlay recording-frame-1");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show recording-frame-1"), calls.end());

  app->window_lost("main");  // not a frame: nothing to do
  EXPECT_TRUE(app->has_window("main"));

  ri::close_frame_windows(app);
  ri::space_watch::stop();
  // Reported lost after the stop, so the count must stay at the 1 from the first show.
  app->window_lost("recording-frame-0");
  EXPECT_EQ(created("recording-frame-0"), 1);
  EXPECT_TRUE(frames(*app).empty());
}

// A stop that comes while the show still waits for the main thread (a stop right after
// the start): the show runs first, then the hiding, and no watcher stays behind.
TEST(RecordingFrame, AStopBeforeTheQueuedShowRanLeavesNoFrameAndNoWatcher) {
  auto app = two_display_app();
  // Work now waits in the queue until run_tasks(), so the hiding and the stop are both requested
  // before the show has run.
  app->run_inline = false;
  ri::show_recording_indicator(app);
  ri::close_frame_windows(app);
  ri::space_watch::stop();
  app->run_tasks();
  EXPECT_TRUE(frames(*app).empty());
  EXPECT_TRUE(wait_until([] { return !ri::space_watch::running(); }, ri::kWatchInterval + std::chrono::milliseconds(200)));
  // Waits out more than a full interval, so a watcher that starts late is caught as well.
  std::this_thread::sleep_for(ri::kWatchInterval + std::chrono::milliseconds(100));
  EXPECT_FALSE(ri::space_watch::running());
}

TEST(RecordingFrame, NoDisplaysPrintsTheFailureAndStartsNoWatcher) {
  auto app = two_display_app();
  app->displays_.clear();
  ::testing::internal::CaptureStderr();
  ri::show_recording_indicator(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to show recording frame overlay: No displays found for recording indicator.\n");
  EXPECT_TRUE(frames(*app).empty());
  // An immediate check could miss a watcher that starts a little later.
  std::this_thread::sleep_for(ri::kWatchInterval + std::chrono::milliseconds(100));
  EXPECT_FALSE(ri::space_watch::running());
}

// The frame pulses between full and dimmed in steps over a 2.2-second cycle.
TEST(RecordingFrame, PulsesFromFullToDimmedAndBackEveryCycle) {
  namespace look = ri::look;
  using ms = std::chrono::milliseconds;
  // The 2200 ms cycle has four steps of 550 ms: 1.0, 0.86, 0.72, 0.86. The pairs 549/550 and
  // 1649/1650 pin the edges. The last case is 16500 ms, which is 1100 ms into the eighth cycle, so
  // 0.72. A negative time gives full opacity; wrapped round to 2195 ms it would give 0.86.
  const struct {
    ms at;
    double opacity;
  } cases[] = {
      {ms(-5), 1.0},   {ms(0), 1.0},     {ms(549), 1.0},   {ms(550), 0.86},  {ms(1100), 0.72},
      {ms(1649), 0.72}, {ms(1650), 0.86}, {ms(2199), 0.86}, {ms(2200), 1.0},  {ms(2200 * 7 + 1100), 0.72},
  };
  // Compared exactly, so the function must return these very values and not blend between steps.
  for (const auto& c : cases) EXPECT_EQ(look::pulse_opacity(c.at), c.opacity) << c.at.count() << " ms";
  EXPECT_EQ(look::kPulseCycle, ms(2200));
}
