/*
 * Drives the program's commands through dispatch_command against a fake application whose files
 * live in a temporary folder. Fixture registers the state that commands look up, its call() sends
 * a name with JSON arguments and runs main-thread tasks until the answer arrives, and
 * answer_text() flattens the answer into one string for exact comparison. Several tests then look
 * past the answer at what a command left in the files or in the shared ApiSession. Preset parsing,
 * the JSON text of outcomes and the choice of addresses to open are checked directly, without
 * dispatch.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "commands.h"
#include "fake_app.h"
#include "fs_util.h"
#include "session_store.h"
#include "scoped_env.h"
#include "state.h"
#include "temp_dir.h"

using namespace korvelle;
using korvelle::testing::FakeApp;
using korvelle::testing::TempDir;

namespace {

// Everything one test needs, built anew for each use. dir is the first member and so is destroyed
// last, after the fixture has let go of the application and its state.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<upload::ApiSession> api = std::make_shared<upload::ApiSession>();
  std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();

  Fixture() {
    app->state().manage(recording);
    // The state gets the same ApiSession pointer the fixture keeps, so a test can read through api
    // what a command changed, or set a session before calling one.
    app->state().manage(std::make_shared<AppUploadState>(AppUploadState{{}, dir.path(), api}));
  }

  // Runs a command the way the shell does and returns its one answer.
  std::optional<CommandOutcome> call(const std::string& name, const std::string& args = "{}") {
    // A list rather than a single slot, so that a second answer is counted instead of overwriting
    // the first.
    std::vector<CommandOutcome> answers;
    AppPtr handle = app;
    if (!dispatch_command(handle, name, args, [&](CommandOutcome o) { answers.push_back(std::move(o)); }))
      return std::nullopt;
    // A synchronous command has answered already and skips the loop. Otherwise up to 500 rounds
    // with 10 ms pauses give it about five seconds.
    for (int i = 0; i < 500 && answers.empty(); ++i) {  // asynchronous commands answer via the main thread
      app->run_tasks();
      if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout the count is 0: this check fails with the command's name, and the caller
    // gets nullopt, the same value as for an unknown command.
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? std::nullopt : std::optional(answers.front());
  }
};

// Gives "<not handled>", "ok " with the value as JSON, or "err " with the message, so one string
// comparison covers both the outcome and its content.
std::string answer_text(const std::optional<CommandOutcome>& o) {
  if (!o) return "<not handled>";
  return (o->ok ? "ok " : "err ") + (o->ok ? o->value.dump() : o->error());
}

// Leaves out the profile and name fields on purpose of the load test below, which expects them
// back as null.
const char* kSession = R"({"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"e@x","userId":"u"})";

}  // namespace

// One row of the dispatch table. name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique in the table.
struct CommandCase {
  const char* name;
  const char* command;
  std::string args;
  std::string expected;
};
// Makes GoogleTest show a row by its name instead of its raw bytes. It is found through the
// argument's type, so it has to stay in the same namespace as CommandCase.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, AnswersExactly) {
  // A new fixture for each row keeps rows independent: prefs_default still reads true although
  // prefs_written stores false in its own folder.
  Fixture f;
  EXPECT_EQ(answer_text(f.call(GetParam().command, GetParam().args)), GetParam().expected);
}

// Answers are compared as text, so key order and number form count: fps must come out as 5.0, not
// 5. The malformed_args input is five characters long, which is why its error stands at column 6,
// just past the end. A repeated key is refused rather than letting the last value win, and command
// names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, CommandTable,
    ::testing::Values(
        CommandCase{"preset", "get_recording_preset", "{}",
                    R"(ok {"codec":"libx264","container":"mp4","crf":28,"fps":5.0,"height":720,"id":"korvelle-efficient","segmentTimeSeconds":3600,"width":1280})"},
        CommandCase{"wrong_case", "Get_Recording_Preset", "{}", "<not handled>"},
        CommandCase{"unknown", "delete_everything", "{}", "<not handled>"},
        CommandCase{"missing_arg", "set_upload_session", R"({"apiBase":"http://x","accessToken":"a"})",
                    "err invalid args `refreshToken` for command `set_upload_session`: command set_upload_session missing "
                    "required key refreshToken"},
        CommandCase{"wrong_type", "set_upload_session", R"({"apiBase":"http://x","accessToken":5,"refreshToken":"r"})",
                    "err invalid args `accessToken` for command `set_upload_session`: invalid type: integer, expected a "
                    "string"},
        CommandCase{"null_required", "set_upload_preferences", R"({"autoUpload":null})",
                    "err invalid args `autoUpload` for command `set_upload_preferences`: invalid type: null, expected a "
                    "boolean"},
        CommandCase{"prefs_written", "set_upload_preferences", R"({"autoUpload":false})", R"(ok {"autoUpload":false})"},
        CommandCase{"prefs_default", "get_upload_preferences", "{}", R"(ok {"autoUpload":true})"},
        CommandCase{"no_session", "load_desktop_session", "{}", "ok null"},
        CommandCase{"clear_nothing", "clear_desktop_session", "{}", "ok null"},
        CommandCase{"not_recording", "is_native_recording_active", "{}", "ok false"},
        CommandCase{"session_missing_user", "store_desktop_session",
                    R"({"apiBase":"http://x","session":{"accessToken":"a","refreshToken":"r","email":"e"}})",
                    "err invalid args `session` for command `store_desktop_session`: missing field `userId`"},
        CommandCase{"malformed_args", "show_app_window", "{\"a\":", "err invalid args for command `show_app_window`: "
                                                                     "[json.exception.parse_error.101] parse error at line "
                                                                     "1, column 6: syntax error while parsing value - "
                                                                     "unexpected end of input; expected '[', '{', or a "
                                                                     "literal"},
        CommandCase{"preset_three_keys", "start_native_recording", R"({"preset":{"width":1280,"height":720,"fps":5}})",
                    "err invalid args `preset` for command `start_native_recording`: missing field `crf`"},
        CommandCase{"no_recording_to_stop", "stop_native_recording", "{}", "err No recording is in progress."},
        CommandCase{"duplicate_key", "set_upload_preferences", R"({"autoUpload":true,"autoUpload":false})",
                    "err invalid args for command `set_upload_preferences`: duplicate field `autoUpload`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Commands, EveryProgramCommandIsKnownAndOnlySixAreAsynchronous) {
  const std::vector<std::string> names = {
      "show_app_window", "is_native_recording_active", "set_upload_session", "clear_upload_session",
      "store_desktop_session", "load_desktop_session", "clear_desktop_session", "get_upload_preferences",
      "set_upload_preferences", "get_recording_preset", "pending_upload_count", "list_upload_jobs",
      "enqueue_upload_job", "start_upload_job_cmd", "start_all_ready_uploads_cmd", "retry_upload_job",
      "upload_recording_to_drive", "check_screen_permission", "request_screen_permission_cmd",
      "start_native_recording", "stop_native_recording", "refresh_desktop_session", "other_accounts_upload_count",
      "get_start_at_login", "set_start_at_login"};
  int async = 0;
  for (const auto& n : names) {
    EXPECT_TRUE(is_command(n)) << n;
    // The bool adds 0 or 1, so async ends as the number of asynchronous names. A command added to
    // the list, or one that changes kind, needs the totals below changed with it.
    async += is_async_command(n);
  }
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(async, 6);
}

TEST(Commands, StoreDesktopSessionWritesBothFilesAndHandsTokensToTheUploadSide) {
  Fixture f;
  // The spaces around the address are deliberate: the file must hold it trimmed, as the next
  // checks show.
  auto answer = f.call("store_desktop_session", std::string(R"({"apiBase":"  http://127.0.0.1:3000 ","session":)") + kSession + "}");
  EXPECT_EQ(answer_text(answer), "ok null");
  EXPECT_EQ(*read_file(f.dir / "api-base.txt"), "http://127.0.0.1:3000");
  EXPECT_EQ(session_store::load_session(f.dir.path())->user_id, "u");
  // Stops the test here when no session was handed over, since the lines below dereference it.
  ASSERT_TRUE(f.api->get());
  EXPECT_EQ(f.api->get()->access_token, "at");
  EXPECT_EQ(f.api->get()->refresh_token, "rt");
  EXPECT_EQ(answer_text(f.call("load_desktop_session")),
            R"(ok {"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"e@x","userId":"u","profileId":null,"firstName":null,"lastName":null})");
}

// The page may save a pair this process has exchanged since (it had not heard of the
// refresh yet): the file keeps the newer pair, the page's other fields are saved.
TEST(Commands, StoreDesktopSessionNeverWritesBackASpentPair) {
  Fixture f;
  f.api->set({"http://x", "at", "rt", "u"});
  // Exchanges the pair at/rt for at-2/rt-2 in memory, as a refresh would. The callback starts from
  // a copy of the old session, so the address and user carry over and only the tokens differ. From
  // here on at/rt is the spent pair for user "u".
  ASSERT_TRUE(f.api->renew({"http://x", "at", "rt", "u"}, [](const upload::SessionData& from) -> Result<upload::SessionData> {
    auto fresh = from;
    fresh.access_token = "at-2";
    fresh.refresh_token = "rt-2";
    return fresh;
  }));
  // The spent pair again, now with a first name: the tokens must be replaced on the way to the
  // file while the name is kept.
  const std::string patched = R"({"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"e@x","userId":"u","firstName":"Dana"})";
  ASSERT_EQ(answer_text(f.call("store_desktop_session", R"({"apiBase":"http://x","session":)" + patched + "}")), "ok null");
  auto stored = session_store::load_session(f.dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at-2");
  EXPECT_EQ(stored->refresh_token, "rt-2");
  EXPECT_EQ(stored->first_name, std::optional<std::string>("Dana"));
  // The session in memory must not fall back to the spent pair either.
  EXPECT_EQ(f.api->get()->refresh_token, "rt-2");

  // Another account's pair is saved as it is.
  const std::string erin = R"({"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"e@y","userId":"erin"})";
  ASSERT_EQ(answer_text(f.call("store_desktop_session", R"({"apiBase":"http://x","session":)" + erin + "}")), "ok null");
  // These tokens have the same text as the spent pair, but the user is "erin" and not "u". Equal
  // tokens alone therefore do not cause a replacement; the account has to match too.
  EXPECT_EQ(session_store::load_session(f.dir.path())->refresh_token, "rt");
}

TEST(Commands, PageStartDataCarriesTheStoredSessionOnceStartUpHasSetUp) {
  // This application has no state registered, which stands for the time before start-up has set it
  // up. That gives nullopt, unlike a registered state without a stored session, which gives an
  // object with a null session.
  AppPtr bare = std::make_shared<FakeApp>();
  EXPECT_EQ(page_start_data(bare), std::nullopt);  // the page asks over the channel instead
  Fixture f;
  AppPtr handle = f.app;
  EXPECT_EQ(page_start_data(handle), R"({"session":null})");
  ASSERT_EQ(answer_text(f.call("store_desktop_session", std::string(R"({"apiBase":"http://x","session":)") + kSession + "}")), "ok null");
  // The expected text is built from the load command's own answer, so the two ways of handing the
  // page its session cannot drift apart unnoticed.
  EXPECT_EQ(page_start_data(handle), R"({"session":)" + f.call("load_desktop_session")->value.dump() + "}");
}

TEST(Commands, StoreDesktopSessionThatCannotWriteChangesNothingElse) {
  Fixture f;
  f.api->set({"http://old", "old-at", "old-rt"});
  // A non-empty folder takes the session file's name, so no file can be put there and the write
  // fails even for a user with full rights, where removing permissions would not help.
  std::filesystem::create_directories(f.dir / "desktop-session.json" / "blocker");
  auto answer = f.call("store_desktop_session", std::string(R"({"apiBase":"http://new","session":)") + kSession + "}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->error().find("(os error"), std::string::npos) << answer->error();
  // After the failure the new address must not be on disk and the old tokens must still be in use;
  // otherwise the upload side and the stored session could belong to different sign-ins.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "api-base.txt"));
  EXPECT_EQ(f.api->get()->access_token, "old-at");
}

TEST(Commands, ClearDesktopSessionEmptiesTheUploadSessionEvenWhenRemovalFails) {
  Fixture f;
  f.api->set({"http://x", "a", "r"});
  // The folder is not empty, so removing it as a single file fails. The command must report that
  // and still empty the session in memory, so that signing out stops its use.
  std::filesystem::create_directories(f.dir / "desktop-session.json" / "blocker");
  auto answer = f.call("clear_desktop_session");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(f.api->get());
}

TEST(Commands, SetAndClearUploadSession) {
  Fixture f;
  EXPECT_EQ(answer_text(f.call("set_upload_session", R"({"apiBase":"http://b","accessToken":"a","refreshToken":"r"})")), "ok null");
  // Compares the whole session, so the user field, which this command does not receive, must be
  // left at its default.
  EXPECT_EQ(f.api->get(), (upload::SessionData{"http://b", "a", "r"}));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "desktop-session.json"));  // nothing written to disk
  EXPECT_EQ(answer_text(f.call("clear_upload_session")), "ok null");
  EXPECT_FALSE(f.api->get());
}

TEST(Commands, PoisonedRecordingLockIsReported) {
  Fixture f;
  try {
    // The guard has to be released by the exception passing through, not by a normal end of scope:
    // that is what marks the lock as poisoned. The command must then answer with an error instead
    // of a plain false.
    auto guard = f.recording->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(answer_text(f.call("is_native_recording_active")), "err poisoned lock: another task failed inside");
}

TEST(Commands, MissingStateIsTheShellsError) {
  // Uses the fake application without Fixture, because Fixture would register the very state that
  // has to be absent.
  auto app = std::make_shared<FakeApp>();
  std::optional<CommandOutcome> answer;
  AppPtr handle = app;
  dispatch_command(handle, "load_desktop_session", "{}", [&](CommandOutcome o) { answer = o; });
  EXPECT_EQ(answer_text(answer), "err state not managed for field `uploadState` on command `load_desktop_session`");
}

TEST(Commands, AsynchronousCommandsAnswerOnTheMainThread) {
  Fixture f;
  std::optional<CommandOutcome> answer;
  AppPtr handle = f.app;
  ASSERT_TRUE(dispatch_command(handle, "check_screen_permission", "{}", [&](CommandOutcome o) { answer = o; }));
  // No task has been run yet, so an answer at this point would have come from inside the dispatch
  // call.
  EXPECT_FALSE(answer);  // the dispatcher never waits for an asynchronous body
  // Waits up to 500 times 5 ms, about 2.5 seconds. Only the arrival is checked afterwards, not the
  // content, which depends on the desktop the test runs on.
  for (int i = 0; i < 500 && !answer; ++i) {
    f.app->run_tasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(answer);
}

struct PresetCase {
  const char* name;
  std::string json;
  std::string expected;  // "w h fps crf" or the error
};
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class PresetInput : public ::testing::TestWithParam<PresetCase> {};

// Puts the parsed values or the error message into one string, so accepted and refused inputs
// share a table. std::to_string writes a double with six decimals, so an fps of 5 reads
// "5.000000". An exception of another type is not caught and fails the test.
TEST_P(PresetInput, ObjectOrFourValueArray) {
  std::string got;
  try {
    auto p = RecordingPresetInput::from_json(nlohmann::ordered_json::parse(GetParam().json));
    got = std::to_string(p.width) + " " + std::to_string(p.height) + " " + std::to_string(p.fps) + " " + std::to_string(p.crf);
  } catch (const std::invalid_argument& e) {
    got = e.what();
  }
  EXPECT_EQ(got, GetParam().expected);
}

// In the array form position decides: width, height, fps, crf. Whole numbers are accepted for fps,
// but a fraction is refused for width, and numbers sent as text are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PresetInput,
    ::testing::Values(
        PresetCase{"object", R"({"width":1280,"height":720,"fps":5,"crf":28})", "1280 720 5.000000 28"},
        PresetCase{"extra_keys", R"({"id":"x","width":640,"height":360,"fps":0.5,"crf":30,"codec":"libx264"})",
                   "640 360 0.500000 30"},
        PresetCase{"three_keys", R"({"width":1280,"height":720,"fps":5})", "missing field `crf`"},
        PresetCase{"array", "[1920,1080,2.5,23]", "1920 1080 2.500000 23"},
        PresetCase{"short_array", "[1920,1080,2.5]", "invalid length 3, expected struct RecordingPresetInput with 4 elements"},
        PresetCase{"negative", R"({"width":-1,"height":720,"fps":5,"crf":28})", "invalid value: integer `-1`, expected u32"},
        PresetCase{"fraction_width", R"({"width":1280.5,"height":720,"fps":5,"crf":28})",
                   "invalid type: floating point, expected u32"},
        PresetCase{"fps_text", R"({"width":1280,"height":720,"fps":"5","crf":28})", "invalid type: string, expected f64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Commands, AnswersWithInvalidUtf8GoOutAsValidJson) {
  // An operating-system path or a server's answer quoted in an error need not be UTF-8.
  const auto failure = CommandOutcome::failure("Unable to open /tmp/caf\xe9.mp4");
  // The byte E9 announces a longer UTF-8 sequence, but a full stop follows, so that one byte
  // becomes the replacement character EF BF BD and the text around it stays.
  EXPECT_EQ(failure.to_json_text(), "\"Unable to open /tmp/caf\xEF\xBF\xBD.mp4\"");
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and "b" is one.
  const auto success = CommandOutcome::success(nlohmann::ordered_json{{"path", "a\xff" "b"}, {"n", 1}});
  EXPECT_EQ(success.to_json_text(), "{\"path\":\"a\xEF\xBF\xBD" "b\",\"n\":1}");
  EXPECT_EQ(CommandOutcome::success().to_json_text(), "null");
}

TEST(Commands, OpenUrlOpensOnlyWebAndMailAddresses) {
  auto app = std::make_shared<FakeApp>();
  const std::string refused = "Only web (https, http) and e-mail (mailto) addresses can be opened.";
  struct Case {
    std::string url;
    bool opens;
  };
  // The scheme is matched without regard to case, but it must stand at the very start and be
  // followed by a colon: a leading space or invisible character, a space inside it, or a bare
  // "https" is refused.
  const std::vector<Case> cases = {
      {"https://korvelle.app/help", true},
      {"HTTPS://korvelle.app", true},
      {"http://127.0.0.1:3000/", true},
      {"mailto:support@korvelle.app?subject=Korvelle", true},
      {"file:///etc/passwd", false},
      {"FILE:///home/ana/.ssh/id_ed25519", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"smb://server/share", false},
      {"ssh://host", false},
      {"/usr/share/applications/xterm.desktop", false},
      {"xterm.desktop", false},
      {"https", false},
      {"", false},
      {" https://korvelle.app", false},
      {"ht tps://korvelle.app", false},
      {"\xe2\x80\x8bhttps://korvelle.app", false},
  };
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    const auto error = app->open_url(c.url);
    EXPECT_EQ(error, c.opens ? std::nullopt : std::optional<std::string>(refused)) << c.url;
    if (c.opens) opened.push_back(c.url);
  }
  // Equality with the accepted addresses, in order, proves two things: refused ones never reached
  // the launcher, and accepted ones were passed on unchanged, capitals included.
  EXPECT_EQ(app->launched_urls(), opened);
}

// The switch's commands against real files in a private XDG configuration: a build run
// from the tree starts at login only once turned on, and the entry names this program.
TEST(Commands, StartAtLoginRoundTrip) {
  Fixture f;
  korvelle::testing::ScopedEnv config("XDG_CONFIG_HOME", (f.dir / "config").c_str());
  // The system-wide folders are redirected too, so an autostart entry installed on the machine
  // cannot influence the answers.
  korvelle::testing::ScopedEnv system("XDG_CONFIG_DIRS", (f.dir / "xdg").c_str());
  EXPECT_EQ(answer_text(f.call("get_start_at_login")), "ok false");
  // The answer is the state after the change, not null, so the caller can show what really holds.
  EXPECT_EQ(answer_text(f.call("set_start_at_login", R"({"enabled":true})")), "ok true");
  EXPECT_EQ(answer_text(f.call("get_start_at_login")), "ok true");
  const auto entry = read_file(f.dir / "config" / "autostart" / (std::string(KORVELLE_BUNDLE_ID) + ".desktop"));
  ASSERT_TRUE(entry);
  // /proc/self/exe is the running test binary, so the entry must carry its real path followed by
  // the option for a hidden start.
  EXPECT_NE(entry->find(std::filesystem::read_symlink("/proc/self/exe").string() + " --hidden"), std::string::npos);
  EXPECT_EQ(answer_text(f.call("set_start_at_login", R"({"enabled":false})")), "ok false");
  EXPECT_EQ(answer_text(f.call("get_start_at_login")), "ok false");
  // Leaving out enabled is an error; it does not count as false.
  EXPECT_FALSE(f.call("set_start_at_login", "{}")->ok);
}
