/*
 * Checks how the session, the API base address and the upload preferences are kept as three
 * separate files in one data folder. Each test has its own temporary folder and either plants a
 * file with write() and loads it through the store, or saves through the store and compares the
 * bytes on disk. Saving and clearing return an error that is empty on success, which is why
 * ASSERT_FALSE around them means that the call worked. Loading treats malformed content as absent:
 * no session, no address, or the default preference.
 */
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "fs_util.h"
#include "session_store.h"
#include "temp_dir.h"

using namespace korvelle;
using korvelle::testing::TempDir;

namespace {

// ASSERT_FALSE needs a void function and returns only from this helper; the calling test goes on
// after a failed write, with the failure recorded.
void write(const std::filesystem::path& p, const std::string& text) { ASSERT_FALSE(write_file_atomic(p, text, 0600)); }

// Keeps just the nine permission bits. The struct starts zeroed, so a failed stat yields 0 and
// cannot pass for 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Key order and spacing matter: this is compared byte for byte with what save_session writes, as
// well as serving as valid input for loading.
const std::string kFull =
    R"({"accessToken":"at","refreshToken":"rt","expiresAt":1760000000,"email":"ana@example.com","userId":"u1","profileId":"p1","firstName":"Ana","lastName":"Lind"})";

}  // namespace

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct SessionFileCase {
  const char* name;
  std::string text;
  bool readable;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Failures then print the case's name instead of the raw file text.
void PrintTo(const SessionFileCase& c, std::ostream* os) { *os << c.name; }

class SessionFileRead : public ::testing::TestWithParam<SessionFileCase> {};

TEST_P(SessionFileRead, ReadsOnlyWellFormedSessions) {
  TempDir dir;
  write(dir / "desktop-session.json", GetParam().text);
  // Only acceptance is checked here; the loaded values are compared in the round-trip test below.
  EXPECT_EQ(session_store::load_session(dir.path()).has_value(), GetParam().readable) << GetParam().text;
}

// The two tokens, the email and the user id are required strings; the other fields may be absent
// or null, but not of a wrong type. Unknown keys are ignored, while a repeated key rejects the
// whole file. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it
// must be refused and not wrapped or rounded.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionFileRead,
    ::testing::Values(
        SessionFileCase{"full", kFull, true},
        SessionFileCase{"optional_absent", R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u"})", true},
        SessionFileCase{"optional_null",
                        R"({"accessToken":"a","refreshToken":"r","expiresAt":null,"email":"e","userId":"u","profileId":null})",
                        true},
        SessionFileCase{"extra_keys", R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","theme":"dark"})", true},
        SessionFileCase{"user_id_missing", R"({"accessToken":"a","refreshToken":"r","email":"e"})", false},
        SessionFileCase{"key_twice", R"({"accessToken":"a","accessToken":"b","refreshToken":"r","email":"e","userId":"u"})",
                        false},
        SessionFileCase{"token_not_string", R"({"accessToken":1,"refreshToken":"r","email":"e","userId":"u"})", false},
        SessionFileCase{"expires_float", R"({"accessToken":"a","refreshToken":"r","expiresAt":1.5,"email":"e","userId":"u"})",
                        false},
        SessionFileCase{"expires_too_big",
                        R"({"accessToken":"a","refreshToken":"r","expiresAt":9223372036854775808,"email":"e","userId":"u"})",
                        false},
        SessionFileCase{"profile_not_string",
                        R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","profileId":7})", false},
        SessionFileCase{"invalid_utf8", "{\"accessToken\":\"a\xff\",\"refreshToken\":\"r\",\"email\":\"e\",\"userId\":\"u\"}",
                        false},
        SessionFileCase{"not_an_object", R"(["a","r","e","u"])", false}, SessionFileCase{"truncated", kFull.substr(0, 40), false},
        SessionFileCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStore, WritesExactBytesAndReadsThemBack) {
  TempDir dir;
  StoredSession full{"at", "rt", 1760000000, "ana@example.com", "u1", "p1", "Ana", "Lind"};
  ASSERT_FALSE(session_store::save_session(dir.path(), full));
  EXPECT_EQ(*read_file(dir / "desktop-session.json"), kFull);
  EXPECT_EQ(session_store::load_session(dir.path()), full);

  // Absent optional fields are written as null, not left out, and null loads back as nullopt, so
  // the round trip compares equal.
  StoredSession bare{"at", "rt", std::nullopt, "e", "u", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_FALSE(session_store::save_session(dir.path(), bare));
  EXPECT_EQ(*read_file(dir / "desktop-session.json"),
            R"({"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"e","userId":"u","profileId":null,"firstName":null,"lastName":null})");
  EXPECT_EQ(session_store::load_session(dir.path()), bare);
}

TEST(SessionStore, ApiBaseIsTrimmedWithoutNewline) {
  TempDir dir;
  // Trimmed on saving: the file holds exactly the seven letters, with no newline at the end.
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "  address  "));
  EXPECT_EQ(*read_file(dir / "api-base.txt"), "address");
  // Whitespace alone counts as no address at all.
  write(dir / "api-base.txt", " \n\t ");
  EXPECT_FALSE(session_store::load_api_base(dir.path()));
  // Loading trims too, which covers a file edited by hand; the trailing slash belongs to the
  // address and stays.
  write(dir / "api-base.txt", "\nhttp://127.0.0.1:3000/\n");
  EXPECT_EQ(session_store::load_api_base(dir.path()), "http://127.0.0.1:3000/");
}

TEST(SessionStore, SecretsAreOwnerOnlyAndWritesLeaveNoTemporaryFiles) {
  TempDir dir;
  ASSERT_FALSE(session_store::save_session(dir.path(), {"a", "r", {}, "e", "u", {}, {}, {}}));
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "http://x"));
  ASSERT_FALSE(session_store::save_upload_preferences(dir.path(), {false}));
  EXPECT_EQ(mode_of(dir / "desktop-session.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "api-base.txt"), 0600u);
  // Three saves must leave three files. The count also catches a leftover whose name does not
  // contain .tmp.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 3u);
}

TEST(SessionStore, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "old"));
  // A file-size limit makes the write itself fail part-way, for root too.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ ends the process by default; ignored, it lets the write fail with an error the store
  // can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Four bytes leave no room for the 21 of the new address. Only the soft limit is lowered, so the
  // process may raise it again afterwards.
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The error is kept and checked only after the limit and the handler are back: an assertion that
  // returned early would leave the 4-byte limit on for all later tests.
  auto err = session_store::save_api_base(dir.path(), "http://127.0.0.1:3000");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err);
  // 27 is EFBIG on Linux, which shows that the size limit caused the failure and nothing else did.
  EXPECT_EQ(*err, "File too large (os error 27)");
  EXPECT_EQ(*read_file(dir / "api-base.txt"), "old");
  // The half-written temporary file must be gone as well.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "api-base.txt");
}

TEST(SessionStore, ClearRemovesWhateverExists) {
  TempDir dir;
  // A file that is not there is no error, so signing out twice works.
  EXPECT_FALSE(session_store::clear_session(dir.path()));  // neither file
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "x"));
  EXPECT_FALSE(session_store::clear_session(dir.path()));  // only api-base.txt
  EXPECT_FALSE(std::filesystem::exists(dir / "api-base.txt"));
  ASSERT_FALSE(session_store::save_session(dir.path(), {"a", "r", {}, "e", "u", {}, {}, {}}));
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "x"));
  EXPECT_FALSE(session_store::clear_session(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SessionStore, ClearStopsAtTheFirstFailedRemoval) {
  TempDir dir;
  // A non-empty folder in place of the session file cannot be unlinked.
  std::filesystem::create_directories(dir / "desktop-session.json" / "x");
  // This file could be removed without trouble, so its survival below shows that the session file
  // is tried first and that its failure ends the clearing.
  ASSERT_FALSE(session_store::save_api_base(dir.path(), "x"));
  auto err = session_store::clear_session(dir.path());
  ASSERT_TRUE(err);
  // Only the form of the message is checked, not the error number.
  EXPECT_NE(err->find("(os error"), std::string::npos) << *err;
  EXPECT_TRUE(std::filesystem::exists(dir / "api-base.txt"));
}

TEST(UploadPreferences, DefaultsAndExactBytes) {
  TempDir dir;
  EXPECT_TRUE(session_store::load_upload_preferences(dir.path()).auto_upload);  // missing
  // Anything but one well-formed boolean falls back to true. The last text says false twice, and
  // the repeated key voids it, so the result is still true.
  for (const char* text : {"", "{}", "{\"autoUpload\":\"no\"}", "not json", "{\"autoUpload\":false,\"autoUpload\":false}"}) {
    write(dir / "upload-preferences.json", text);
    EXPECT_TRUE(session_store::load_upload_preferences(dir.path()).auto_upload) << text;
  }
  // False is the opposite of the default, so reading it back proves that the value came from the
  // file.
  ASSERT_FALSE(session_store::save_upload_preferences(dir.path(), {false}));
  EXPECT_EQ(*read_file(dir / "upload-preferences.json"), "{\n  \"autoUpload\": false\n}");
  EXPECT_FALSE(session_store::load_upload_preferences(dir.path()).auto_upload);
}

// After a refresh the file takes the new pair only when it still holds the spent one of
// the same account: a sign-out (no file) or another account's sign-in is left alone.
TEST(SessionStore, RefreshedTokensReplaceOnlyTheSpentPairOfTheSameAccount) {
  // "eyJleHAiOjE4MDAwMDAwMDB9" is {"exp":1800000000}.
  const std::string fresh_access = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE4MDAwMDAwMDB9.sig";
  // file is what the disk holds beforehand; account and spent are what the caller believes it is
  // replacing; written is whether the store should agree.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no session file
    std::string account, spent;
    bool written;
  };
  const std::string erin = R"({"accessToken":"at","refreshToken":"rt","expiresAt":null,"email":"erin@example.com","userId":"u2"})";
  // User id and refresh token must both match. In the second case the file holds rt while the
  // caller spent rt-old, so a newer pair is already there. In the third the token is rt as
  // expected, but the file belongs to u2 and not u1, so the account check alone has to refuse.
  for (const auto& c : {Case{"the spent pair of the account", kFull, "u1", "rt", true},
                        Case{"a newer pair already", kFull, "u1", "rt-old", false},
                        Case{"another account's", erin, "u1", "rt", false},
                        Case{"signed out", std::nullopt, "u1", "rt", false}}) {
    TempDir dir;
    if (c.file) write(dir / session_store::kSessionFile, *c.file);
    // Declining to write is a normal outcome: the result succeeds and holds false, so ASSERT_TRUE
    // checks for errors and the next line for the decision.
    auto wrote = session_store::replace_refreshed_tokens(dir.path(), c.account, c.spent, fresh_access, "rt-2");
    ASSERT_TRUE(wrote) << c.name;
    EXPECT_EQ(*wrote, c.written) << c.name;
    auto stored = session_store::load_session(dir.path());
    // With no file beforehand, none may be created; otherwise a late refresh would undo a
    // sign-out.
    if (!c.file) {
      EXPECT_FALSE(stored) << c.name;
      continue;
    }
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->refresh_token, c.written ? "rt-2" : "rt") << c.name;
    if (c.written) {
      EXPECT_EQ(stored->access_token, fresh_access);
      // The expiry is read from the new token's exp claim and replaces the 1760000000 that was in
      // the file.
      EXPECT_EQ(stored->expires_at, std::optional<std::int64_t>(1'800'000'000));
      EXPECT_EQ(stored->first_name, std::optional<std::string>("Ana"));  // the rest stays
      EXPECT_EQ(mode_of(dir / session_store::kSessionFile), 0600u);
    }
  }
}

TEST(SessionStore, AccessTokenExpiryFromItsClaims) {
  // Only the middle of the three dot-separated parts is decoded; h and s stand in for a header and
  // a signature, so neither has to be valid. A missing part, bad base64, bad JSON or an exp that
  // is not a number all give nullopt rather than an error.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"h.eyJleHAiOjE4MDAwMDAwMDB9.s", 1'800'000'000},           // {"exp":1800000000}
      {"h.eyJzdWIiOiJ4In0.s", std::nullopt},                      // {"sub":"x"}: no exp
      {"h.eyJleHAiOiJzb29uIn0.s", std::nullopt},                  // {"exp":"soon"}
      {"opaque-token", std::nullopt},
      {"h.!!!.s", std::nullopt},
      {"h.bm90IGpzb24.s", std::nullopt},                          // "not json"
  };
  for (const auto& [token, exp] : cases) EXPECT_EQ(access_token_expiry(token), exp) << token;
}
