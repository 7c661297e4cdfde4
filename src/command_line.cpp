/*
 * Turns the argument list into one decision: run, print a text, or fail with a usage message. The
 * loop reads the whole line and only sets flags, so an error anywhere ends the parse, and the
 * flags are weighed afterwards. Nothing is printed here; the caller gets the text and the action.
 */
#include "command_line.h"

#include "build_config.h"

namespace korvelle {

namespace {

const char* const kHelpText =
    "Usage: korvelle [--help | --version | --hidden]\n"
    "\n"
    "Records the main screen during your shifts and delivers the recordings through\n"
    "the " KORVELLE_PRODUCT_NAME " service. Started without arguments it opens its window, or shows\n"
    "the window of the instance that is already running.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --hidden   start with the window hidden in the tray, as a start at login\n"
    "                 does; starting the program again shows it\n"
    "\n"
    "Environment:\n"
    "  KORVELLE_FFMPEG               path of the ffmpeg program to record with\n"
    "  QT_QPA_PLATFORM, QTWEBENGINE_CHROMIUM_FLAGS\n"
    "                                options of the Qt window system and web engine\n";

CommandLine fail(const std::string& message) {
  return {CommandLine::Action::Fail, "korvelle: " + message + "\nTry 'korvelle --help' for more information.\n"};
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  bool help = false;
  bool version = false;
  bool hidden = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--hidden") {
      hidden = true;
    } else if (arg == "-session" || arg == "--session") {
      // A desktop session manager restarts a saved session with this; Qt reads it.
      if (i + 1 >= args.size()) return fail("option '" + arg + "' needs a session name");
      // Steps over the session name, which would otherwise be refused as a stray argument. In
      // "-session abc --hidden" the loop goes from index 0 to 2.
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return fail("unknown option '" + arg + "'");
    } else {
      // An empty argument lands here too, since the test above needs a first character.
      return fail("unexpected argument '" + arg + "'");
    }
  }
  // Reached only when every argument was accepted: "--help --foo" fails instead of showing the
  // help.
  if (help) return {CommandLine::Action::PrintHelp, kHelpText};
  if (version) return {CommandLine::Action::PrintVersion, KORVELLE_PRODUCT_NAME " " KORVELLE_VERSION "\n"};
  CommandLine run;
  run.start_hidden = hidden;
  return run;
}

}  // namespace korvelle
