/*
 * Checks the command line at two levels. Tables of argument lists go straight to
 * parse_command_line, whose action, start_hidden flag and text are compared, and the help text is
 * measured line by line. The last test starts the built program through recorder::run_to_end and
 * compares exit status, standard output and standard error. Both levels share kVersionLine, so
 * parser and program are held to the same version text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "command_line.h"
#include "recorder/process.h"
#include "scoped_env.h"
#include "temp_dir.h"

using namespace korvelle;
using korvelle::testing::ScopedEnv;
using korvelle::testing::TempDir;
using Action = CommandLine::Action;

namespace {

struct ParseCase {
  std::vector<std::string> args;
  Action action;
  std::string text_part;  // part of the printed text; empty: no text
};

// The std::string around the first literal makes + join text; two bare character arrays cannot be
// added.
const std::string kVersionLine = std::string("Korvelle ") + KORVELLE_VERSION + "\n";

}  // namespace

TEST(CommandLine, ReadsTheOptionsOfItsOwn) {
  // Several rows fix precedence: help wins over version in either order, and an unknown option
  // wins over a version request before it.
  const std::vector<ParseCase> cases = {
      {{}, Action::Run, ""},
      {{"--version"}, Action::PrintVersion, kVersionLine},
      {{"--help"}, Action::PrintHelp, "Usage: korvelle [--help | --version | --hidden]\n"},
      {{"--hidden"}, Action::Run, ""},
      {{"--hidden", "--version"}, Action::PrintVersion, kVersionLine},
      {{"--hidden=1"}, Action::Fail, "unknown option '--hidden=1'"},
      {{"-h"}, Action::PrintHelp, "Usage: korvelle"},
      {{"--version", "--help"}, Action::PrintHelp, "Usage: korvelle"},
      {{"--help", "--version"}, Action::PrintHelp, "Usage: korvelle"},
      {{"--verbose"}, Action::Fail, "korvelle: unknown option '--verbose'\nTry 'korvelle --help' for more information.\n"},
      {{"-v"}, Action::Fail, "unknown option '-v'"},
      {{"--version=1"}, Action::Fail, "unknown option '--version=1'"},
      {{"-"}, Action::Fail, "unknown option '-'"},
      {{"--version", "--bogus"}, Action::Fail, "unknown option '--bogus'"},
      {{"recording.mp4"}, Action::Fail, "unexpected argument 'recording.mp4'"},
      {{""}, Action::Fail, "unexpected argument ''"},
      // A desktop session manager's restart carries Qt's session option.
      {{"-session", "1042abc"}, Action::Run, ""},
      {{"--session", "1042abc"}, Action::Run, ""},
      {{"-session"}, Action::Fail, "option '-session' needs a session name"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make an empty argument visible: {""} traces as "[]", while no arguments at all
    // trace as an empty string.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const CommandLine parsed = parse_command_line(c.args);
    EXPECT_EQ(parsed.action, c.action);
    // Hidden start counts only when the program will run, so {"--hidden", "--version"} expects
    // false. The empty() test must come before args[0], because the first row has no arguments.
    EXPECT_EQ(parsed.start_hidden, c.action == Action::Run && !c.args.empty() && c.args[0] == "--hidden");
    // Searching for an empty string succeeds in any text, so rows without text need the exact
    // comparison.
    if (c.text_part.empty()) {
      EXPECT_EQ(parsed.text, "");
    } else {
      EXPECT_NE(parsed.text.find(c.text_part), std::string::npos) << parsed.text;
    }
  }
}

TEST(CommandLine, HelpNamesEveryOptionAndFitsATerminal) {
  const std::string help = parse_command_line({"--help"}).text;
  for (const char* option : {"-h, --help", "--version", "--hidden", "KORVELLE_FFMPEG"}) EXPECT_NE(help.find(option), std::string::npos) << option;
  std::size_t start = 0;
  // start is the first character of the current line and end its newline, so end - start is the
  // length without the newline. With "ab\n", end is 2, the length is 2 and start moves on to 3,
  // the text's size; without the final newline start would stay behind the size.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  EXPECT_EQ(start, help.size()) << "the help ends with a new line";
}

// The built program: answers and exits without a shell. The display named here does
// not exist, so a started shell would fail instead of printing; the data folders stay
// empty, so nothing of the application's start-up ran.
TEST(CommandLine, TheProgramAnswersAndExitsWithoutStarting) {
  const std::filesystem::path program = std::filesystem::path(KORVELLE_BINARY_DIR) / "korvelle";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the application is not built here";
  // Declared before the variables' guards, so it is destroyed after them and the folder outlives
  // the settings that point into it.
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", (home / "data").c_str());
  ScopedEnv display("DISPLAY", ":31999");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv platform("QT_QPA_PLATFORM", nullptr);

  struct RunCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;  // standard output begins with this
    std::string err;        // standard error, whole
  };
  const std::string try_help = "Try 'korvelle --help' for more information.\n";
  const std::vector<RunCase> cases = {
      {{"--version"}, 0, kVersionLine, ""},
      {{"--help"}, 0, "Usage: korvelle [--help | --version | --hidden]\n", ""},
      {{"-h"}, 0, "Usage: korvelle", ""},
      {{"--no-sandbox"}, 2, "", "korvelle: unknown option '--no-sandbox'\n" + try_help},
      {{"-platform", "offscreen"}, 2, "", "korvelle: unknown option '-platform'\n" + try_help},
      {{"https://korvelle.app"}, 2, "", "korvelle: unexpected argument 'https://korvelle.app'\n" + try_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = recorder::run_to_end(program, c.args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.to_string(), "exit status: " + std::to_string(c.exit_code)) << out->stderr_bytes;
    // rfind with position 0 can match only at the very beginning, which makes it a prefix test. An
    // empty out_start matches anything, hence the separate check below for failing runs.
    EXPECT_EQ(out->stdout_bytes.rfind(c.out_start, 0), 0u) << out->stdout_bytes;
    if (c.exit_code != 0) {
      EXPECT_EQ(out->stdout_bytes, "");
    }
    EXPECT_EQ(out->stderr_bytes, c.err);
  }
  // The data folder named above lies inside home, so creating it would show up here too.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}
