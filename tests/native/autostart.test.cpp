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
    EXPECT_EQ(p.file_name, "app.korvelle.desktop.desktop");
  }
}

// The entry is valid for the desktop's own checker, whatever the program's path holds.
TEST(Autostart, TheEntryIsAValidDesktopEntry) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "desktop-file-validate missing";
  TempDir dir;
  for (const std::string program : {"/usr/bin/korvelle", "/opt/My Apps/korvelle", "/tmp/we\"ird $x\\y`z/korvelle"}) {
    const auto text = autostart::entry_text("Korvelle", program);
    EXPECT_NE(text.find("\nExec="), std::string::npos);
    EXPECT_NE(text.find(" --hidden\n"), std::string::npos);
    const auto file = dir / "app.korvelle.desktop.desktop";
    ASSERT_FALSE(write_file_atomic(file, text, 0644));
    EXPECT_EQ(std::system(("desktop-file-validate " + file.string() + " >/dev/null").c_str()), 0) << text;
  }
  EXPECT_NE(autostart::entry_text("Korvelle", "/opt/My Apps/korvelle").find("Exec=\"/opt/My Apps/korvelle\" --hidden"),
            std::string::npos);
}

TEST(Autostart, TheSettingRoundTripsWithAndWithoutTheSystemWideEntry) {
  for (const bool packaged : {false, true}) {
    TempDir root;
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

    auto off = autostart::set_enabled(places, false, "Korvelle", "/here/korvelle");
    ASSERT_TRUE(off) << off.error();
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
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_FALSE(write_file_atomic(places.user_dir / places.file_name,
                                   std::string("[Desktop Entry]\nType=Application\nName=K\nExec=k\n") + off + "\n", 0644));
    EXPECT_FALSE(autostart::enabled(places)) << off;
  }
  // No home at all: a clear refusal.
  auto nowhere = autostart::places_from("k", nullptr, nullptr, nullptr);
  auto r = autostart::set_enabled(nowhere, true, "Korvelle", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The start at login cannot be set: neither XDG_CONFIG_HOME nor HOME is set.");
}
