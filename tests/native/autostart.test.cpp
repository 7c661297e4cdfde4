// The start at login: where the XDG autostart entries are, what the user's entry says
// (checked by desktop-file-validate), and the round trip of the setting with and
// without the package's system-wide entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "autostart.h"
#include "fs_util.h"
#include "temp_dir.h"

using namespace korvelle;
using korvelle::testing::TempDir;
namespace fs = std::filesystem;

// Each row gives the three variables and the folders they must lead to. In "/a::rel:/b" the empty
// and the relative parts are dropped and the order of the others is kept. An unset or empty list
// means /etc/xdg, and without a usable XDG_CONFIG_HOME or a HOME the user's folder is an empty
// path.
TEST(Autostart, PlacesFollowTheXdgRules) {
  struct Case {
    const char *config_home, *home, *config_dirs;
    fs::path user;
    std::vector<fs::path> system;
  };
  const std::vector<Case> cases = {
      {nullptr, "/home/dana", nullptr, "/home/dana/.config/autostart", {"/etc/xdg/autostart"}},
      {"/cfg", "/home/dana", "/a:/b", "/cfg/autostart", {"/a/autostart", "/b/autostart"}},
      {"relative", "/home/dana", "", "/home/dana/.config/autostart", {"/etc/xdg/autostart"}},  // relative: ignored
      {"", nullptr, "/a::rel:/b", "", {"/a/autostart", "/b/autostart"}},
  };
  for (const auto& c : cases) {
    auto p = autostart::places_from("app.korvelle.desktop", c.config_home, c.home, c.config_dirs);
    EXPECT_EQ(p.user_dir, c.user);
    EXPECT_EQ(p.system_dirs, c.system);
    // The suffix is added to the id as it stands, even though this id already ends in the same
    // word.
    EXPECT_EQ(p.file_name, "app.korvelle.desktop.desktop");
  }
}

// The entry is valid for the desktop's own checker, whatever the program's path holds.
TEST(Autostart, TheEntryIsAValidDesktopEntry) {
  // A non-zero status from the shell's lookup means that the tool is not installed, and the test
  // is skipped instead of failing.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "desktop-file-validate missing";
  TempDir dir;
  // Blanks, quotes, "$", backslashes and backticks have special meaning in an Exec line, so the
  // last two paths are valid there only when quoted and escaped.
  for (const std::string program : {"/usr/bin/korvelle", "/opt/My Apps/korvelle", "/tmp/we\"ird $x\\y`z/korvelle"}) {
    const auto text = autostart::entry_text("Korvelle", program);
    EXPECT_NE(text.find("\nExec="), std::string::npos);
    EXPECT_NE(text.find(" --hidden\n"), std::string::npos);
    const auto file = dir / "app.korvelle.desktop.desktop";
    ASSERT_FALSE(write_file_atomic(file, text, 0644));
    EXPECT_EQ(std::system(("desktop-file-validate " + file.string() + " >/dev/null").c_str()), 0) << text;
  }
  // The quotes close before --hidden; inside them the option would be read as part of the
  // program's path.
  EXPECT_NE(autostart::entry_text("Korvelle", "/opt/My Apps/korvelle").find("Exec=\"/opt/My Apps/korvelle\" --hidden"),
            std::string::npos);
}

TEST(Autostart, TheSettingRoundTripsWithAndWithoutTheSystemWideEntry) {
  for (const bool packaged : {false, true}) {
    TempDir root;
    // HOME is left out and both XDG places lie under the temporary folder, so the entries of the
    // person running the test are neither read nor changed.
    auto places = autostart::places_from("app.korvelle.desktop", (root / "config").c_str(), nullptr, (root / "xdg").c_str());
    const auto user_entry = places.user_dir / places.file_name;
    if (packaged) {
      fs::create_directories(root / "xdg" / "autostart");
      ASSERT_FALSE(write_file_atomic(root / "xdg" / "autostart" / places.file_name,
                                     autostart::entry_text("Korvelle", "/usr/bin/korvelle"), 0644));
    }
    SCOPED_TRACE(packaged ? "installed package" : "build run from the tree");
    // On by default for the installed package only.
    EXPECT_EQ(autostart::enabled(places), packaged);

    // The two runs mirror each other. With the package's entry, off writes a file of the user's
    // and on removes it; without it, off leaves no file and on writes one.
    auto off = autostart::set_enabled(places, false, "Korvelle", "/here/korvelle");
    ASSERT_TRUE(off) << off.error();
    // set_enabled answers with the resulting state; enabled then reads the same from the files.
    EXPECT_FALSE(*off);
    EXPECT_FALSE(autostart::enabled(places));
    // Over the package's entry the user's choice is an override; without one, no file.
    EXPECT_EQ(fs::exists(user_entry), packaged);

    auto on = autostart::set_enabled(places, true, "Korvelle", "/here/korvelle");
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_TRUE(autostart::enabled(places));
    // The package's entry serves again; a tree build gets its own, naming this program.
    EXPECT_EQ(fs::exists(user_entry), !packaged);
    if (!packaged) {
      // A path without special characters appears unquoted.
      EXPECT_NE(read_file(user_entry)->find("Exec=/here/korvelle --hidden"), std::string::npos);
      struct stat st {};
      ASSERT_EQ(::stat(user_entry.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Twice the same answer changes nothing.
    EXPECT_TRUE(*autostart::set_enabled(places, true, "Korvelle", "/here/korvelle"));
  }
}

TEST(Autostart, AnEntryTurnedOffByTheDesktopCountsAsOff) {
  TempDir root;
  auto places = autostart::places_from("k", (root / "config").c_str(), nullptr, (root / "xdg").c_str());
  fs::create_directories(places.user_dir);
  // Each key goes into the same user file in turn, replacing the one before. No system-wide entry
  // is written, so the result rests on the user's file alone.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_FALSE(write_file_atomic(places.user_dir / places.file_name,
                                   std::string("[Desktop Entry]\nType=Application\nName=K\nExec=k\n") + off + "\n", 0644));
    EXPECT_FALSE(autostart::enabled(places)) << off;
  }
  // No home at all: a clear refusal.
  auto nowhere = autostart::places_from("k", nullptr, nullptr, nullptr);
  // With an empty user folder there is nowhere to write, so the call must fail with a text and not
  // try a path.
  auto r = autostart::set_enabled(nowhere, true, "Korvelle", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The start at login cannot be set: neither XDG_CONFIG_HOME nor HOME is set.");
}

// What counts, and what each answer leaves in the user's folder, for every mix of the
// user's entry and system-wide ones (the first system folder is looked at before the
// second). Where dex, a real autostart runner, reads the same entries, it must agree.
TEST(Autostart, TheUserEntryOverridesTheSystemWideOnes) {
  // None writes no file, On is a plain entry, Hidden adds Hidden=true, and GnomeOff carries
  // GNOME's own key set to false.
  enum Entry { None, On, Hidden, GnomeOff };
  // What is left in the user's folder: nothing, an entry that starts this program, or an entry
  // whose Hidden=true covers the system-wide one.
  enum UserFile { NoFile, Own, HiddenOverride };
  struct Case {
    const char* name;
    Entry user, first_system, second_system;
    bool enabled;
    UserFile after_on, after_off;
  };
  // The table keeps two rules. On leaves no user file when the deciding system entry is already
  // on, even if the user had one of their own. Off leaves an override only when such an entry has
  // to be covered. With the first system entry hidden and the second on, the first decides: the
  // start is off, on needs an own entry, and off needs no file.
  const std::vector<Case> cases = {
      {"nothing (a build from the tree)", None, None, None, false, Own, NoFile},
      {"the package's entry only", None, On, None, true, NoFile, HiddenOverride},
      {"the package's entry in the second folder", None, None, On, true, NoFile, HiddenOverride},
      {"the user's own entry", On, None, None, true, Own, NoFile},
      {"a stale override with no system entry", Hidden, None, None, false, Own, NoFile},
      {"the package's entry turned off by the user", Hidden, On, None, false, NoFile, HiddenOverride},
      {"the user's own entry over the package's", On, On, None, true, NoFile, HiddenOverride},
      {"a turned-off first system entry hides the second", None, Hidden, On, false, Own, NoFile},
      {"turned off the GNOME way over the package's", GnomeOff, On, None, false, NoFile, HiddenOverride},
  };
  // Both tools are optional; without them only their own checks are left out and the rest of the
  // table still runs.
  const bool have_dex = std::system("command -v dex >/dev/null 2>&1") == 0;
  const bool have_validator = std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
  const std::string file_name = "app.korvelle.desktop.desktop";
  auto write = [&](const fs::path& dir, Entry e) {
    if (e == None) return;
    fs::create_directories(dir);
    std::string text = autostart::entry_text("Korvelle", "/here/korvelle");
    // Appending works because the generated text ends with a line break, so the key gets a line to
    // itself.
    if (e == Hidden) text += "Hidden=true\n";
    if (e == GnomeOff) text = "[Desktop Entry]\nType=Application\nName=K\nExec=/here/korvelle --hidden\nX-GNOME-Autostart-enabled=false\n";
    // A fatal assertion returns from the lambda only, not from the test, and needs it to return
    // void.
    ASSERT_FALSE(write_file_atomic(dir / file_name, text, 0644));
  };
  for (const auto& c : cases) {
    // The nine starting states are each tried with both answers, 18 runs, every one in a new
    // folder so that the first answer cannot affect the second.
    for (const bool answer : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (answer ? ", turned on" : ", turned off"));
      TempDir root;
      // The first folder stands first in the list, which is what gives its entry precedence over
      // the second's.
      const std::string dirs = (root / "first").string() + ":" + (root / "second").string();
      const auto places = autostart::places_from("app.korvelle.desktop", (root / "home").c_str(), nullptr, dirs.c_str());
      write(root / "home" / "autostart", c.user);
      write(root / "first" / "autostart", c.first_system);
      write(root / "second" / "autostart", c.second_system);
      // Whether dex, running this user's autostart at login, would start the program.
      auto dex_starts = [&] {
        // The assignments hold for dex alone. The pipeline's status is that of grep, so 0 means
        // that the dry run named the program with its option.
        const std::string dry_run = "XDG_CONFIG_HOME=" + (root / "home").string() + " XDG_CONFIG_DIRS=" + dirs +
                                    " dex --autostart --dry-run 2>&1 | grep -q '/here/korvelle --hidden'";
        return std::system(dry_run.c_str()) == 0;
      };
      EXPECT_EQ(autostart::enabled(places), c.enabled);
      // dex leaves X-GNOME-Autostart-enabled to GNOME's session.
      if (have_dex && c.user != GnomeOff) {
        EXPECT_EQ(dex_starts(), c.enabled) << "dex disagrees before the answer";
      }

      auto now = autostart::set_enabled(places, answer, "Korvelle", "/here/korvelle");
      ASSERT_TRUE(now) << now.error();
      EXPECT_EQ(*now, answer);
      EXPECT_EQ(autostart::enabled(places), answer);
      const auto user_entry = places.user_dir / file_name;
      // The expected file depends on the starting state and on the answer given, not on the answer
      // alone.
      const UserFile left = answer ? c.after_on : c.after_off;
      // Fatal on purpose: the read below dereferences its result, which needs the file to be
      // there.
      ASSERT_EQ(fs::exists(user_entry), left != NoFile);
      if (left != NoFile) {
        const auto text = *read_file(user_entry);
        // Compares both ways: an override must have the Hidden line and an own entry must not. The
        // line breaks around it make sure that a whole line is matched.
        EXPECT_EQ(text.find("\nHidden=true\n") != std::string::npos, left == HiddenOverride) << text;
        if (left == Own) {
          EXPECT_NE(text.find("\nExec=/here/korvelle --hidden\n"), std::string::npos) << text;
        }
        struct stat st {};
        ASSERT_EQ(::stat(user_entry.c_str(), &st), 0);
        // Owner may write, everyone may read, for own entries and overrides alike.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        if (have_validator) {
          EXPECT_EQ(std::system(("desktop-file-validate " + user_entry.string() + " >/dev/null").c_str()), 0) << text;
        }
      }
      // No exception for GnomeOff here: by now its file has been removed (on) or replaced by a
      // Hidden=true override (off), and dex can judge both.
      if (have_dex) {
        EXPECT_EQ(dex_starts(), answer) << "dex disagrees after the answer";
      }
    }
  }
}
