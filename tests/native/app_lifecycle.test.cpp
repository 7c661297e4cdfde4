/*
 * Runs the application's start, window closing and quitting against a FakeApp that records window
 * calls and exit requests. DataHome points the data folder at a temporary one and started_app runs
 * the setup in it, so stored files must be in place before that call. The quit and tray flags are
 * process-wide, so the quitting tests clear QUITTING before they begin. Work queued for the app
 * happens only when a test calls run_tasks, which is why results are read after it.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <sys/stat.h>

#include "app.h"
#include "fake_app.h"
#include "session_store.h"
#include "state.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tray.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;

namespace {

// Points the per-user data folder at a temporary folder for the test's lifetime.
struct DataHome {
  // Must stay above xdg: members are initialised in declaration order and xdg reads this path.
  // Destruction runs the other way, so the variable is dealt with before the folder.
  TempDir root;
  ScopedEnv xdg{"XDG_DATA_HOME", root.path().c_str()};
  std::filesystem::path app_dir() const { return root / "app.test.korvelle"; }
};

std::shared_ptr<FakeApp> started_app(const DataHome& home) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  // setup_after_guard answers with an error text or nothing, so false means that the setup
  // succeeded.
  EXPECT_FALSE(setup_after_guard(app, "app.test.korvelle"));
  return app;
}

}  // namespace

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(resolve_app_data_dir("id.x"), std::filesystem::path("/data/xdg/id.x"));
  }
  ScopedEnv home("HOME", "/home/ana");
  {
    // A relative value does not count, so the answer falls back to .local/share under HOME.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(resolve_app_data_dir("id.x"), std::filesystem::path("/home/ana/.local/share/id.x"));
  }
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  // With neither variable to go by there is no folder, and the reason comes back through the
  // second argument.
  ScopedEnv no_home("HOME", nullptr);
  std::string error;
  EXPECT_FALSE(resolve_app_data_dir("id.x", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Setup, CreatesAnOwnerOnlyDataFolderAndRegistersTheState) {
  DataHome home;
  auto app = started_app(home);
  struct stat st {};
  ASSERT_EQ(::stat(home.app_dir().c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, here owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(app->state().try_get<RecordingState>());
  auto upload = app->state().try_get<AppUploadState>();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->app_data_dir, home.app_dir());
  EXPECT_FALSE(upload->api_session->get());
}

// The first case stores the address with blanks and a line break around it and expects it back
// trimmed. A file of blanks alone counts as no address, so the stored session is not restored.
TEST(Setup, RestoresTheUploadSessionOnlyWhenSessionAndAddressAreBothStored) {
  struct Case {
    bool session;
    std::string api_base;  // empty: no file
    bool restored;
  };
  for (const auto& c : {Case{true, "  http://127.0.0.1:3000\n", true}, Case{true, "", false}, Case{true, "   ", false},
                        Case{false, "http://127.0.0.1:3000", false}}) {
    // A fresh folder for each case, so files kept by one cannot restore a session in the next.
    DataHome home;
    std::filesystem::create_directories(home.app_dir());
    if (c.session) session_store::save_session(home.app_dir(), {"at", "rt", {}, "e", "u", {}, {}, {}});
    if (!c.api_base.empty()) ASSERT_FALSE(write_file_atomic(home.app_dir() / "api-base.txt", c.api_base, 0600));
    auto app = started_app(home);
    auto session = app->state().try_get<AppUploadState>()->api_session->get();
    EXPECT_EQ(session.has_value(), c.restored) << c.api_base;
    // The restored session joins the stored address with "at", "rt" and "u" from the kept session;
    // "e" is not carried over.
    if (session) EXPECT_EQ(*session, (upload::SessionData{"http://127.0.0.1:3000", "at", "rt", "u"}));
  }
}

TEST(Setup, FailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  TempDir root;
  ASSERT_FALSE(write_file_atomic(root / "file", "x", 0600));
  ScopedEnv xdg("XDG_DATA_HOME", (root / "file").c_str());  // a file where a folder should be
  auto app = std::make_shared<FakeApp>();
  auto err = setup_after_guard(app, "app.test.korvelle");
  ASSERT_TRUE(err);
  // Looks for a fragment only, so the rest of the system's wording is free to differ.
  EXPECT_NE(err->find("os error"), std::string::npos) << *err;
}

TEST(WindowPolicy, ClosingTheMainWindowHidesItAndFramesRefuseToClose) {
  DataHome home;
  auto app = started_app(home);
  app->add_window("recording-frame-0");
  app->add_window("recording-frame");  // shorter than the prefix: not a frame
  EXPECT_TRUE(on_window_close_requested(app, "main"));
  EXPECT_TRUE(HIDDEN_TO_TRAY);
  EXPECT_FALSE(BACKGROUND_WORK_WHEN_HIDDEN);  // nothing was running
  EXPECT_TRUE(on_window_close_requested(app, "recording-frame"));
  // The frame stays as long as the recording; the app takes it down itself.
  EXPECT_TRUE(on_window_close_requested(app, "recording-frame-0"));
  auto calls = app->window_calls();
  // The true answers are the same for all three windows, so the recorded call is what shows that
  // the main window was hidden.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide main"), calls.end());
  EXPECT_EQ(app->tooltip(), "Korvelle");
}

TEST(QuitSequence, ExitIsRefusedUntilQuittingThenWindowsGoAndStatusIsZero) {
  // An earlier test may have left the flag set, and then exit would already be allowed and the
  // request below would be ignored as a repeat.
  QUITTING = false;
  DataHome home;
  auto app = started_app(home);
  app->add_window("recording-frame-0");
  EXPECT_FALSE(on_exit_requested());

  quit_application(app);
  quit_application(app);  // a second request does nothing
  app->run_tasks();
  EXPECT_TRUE(on_exit_requested());
  // One entry proves both the status 0 and that the second request added no exit of its own.
  EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(app->window_labels().empty());
  auto calls = app->window_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "destroy main"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "hide main"), calls.end());  // destroyed, not hidden
}

TEST(QuitSequence, RequestReturnsAtOnceAndQuitsOnAnotherThread) {
  QUITTING = false;
  DataHome home;
  auto app = started_app(home);
  request_quit_application(app);
  // The quit is started on another thread, so this one keeps running the app's tasks until the
  // exit shows up, for about 2 s at most (200 rounds of 10 ms).
  for (int i = 0; i < 200 && app->exit_requests().empty(); ++i) {
    app->run_tasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
}

TEST(AutoQuit, EndOfBackgroundWorkQuitsOnlyWhenTheWindowWasClosedDuringWork) {
  for (const bool closed_during_work : {true, false}) {
    SCOPED_TRACE(closed_during_work);
    QUITTING = false;
    DataHome home;
    auto app = started_app(home);
    // The flags are set by hand to the state that closing the window would leave, with or without
    // work running.
    HIDDEN_TO_TRAY = closed_during_work;
    BACKGROUND_WORK_WHEN_HIDDEN = closed_during_work;
    app->background_work_ended();  // as the upload worker reports the end of a pass
    // When no quit is expected the loop runs its full 100 rounds, about 1 s, since only waiting
    // can show that nothing happens.
    for (int i = 0; i < 100 && app->exit_requests().empty(); ++i) {
      app->run_tasks();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(app->exit_requests().empty(), !closed_during_work);
  }
  // Put back for the tests that run after this one in the same process.
  QUITTING = false;
  HIDDEN_TO_TRAY = false;
  BACKGROUND_WORK_WHEN_HIDDEN = false;
}

TEST(Tooltip, TextsForRecordingAndPendingUploads) {
  EXPECT_EQ(tray::tooltip_text(false, 0), "Korvelle");
  EXPECT_EQ(tray::tooltip_text(false, 3), "Korvelle \u2014 3 upload(s) pending");
  EXPECT_EQ(tray::tooltip_text(true, 0), "Korvelle \u2014 recording");
  // An unknown recording state is worded as recording, and the two parts are joined by a comma.
  EXPECT_EQ(tray::tooltip_text(std::nullopt, 1), "Korvelle \u2014 recording, 1 upload(s) pending");
}
