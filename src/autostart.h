#pragma once
// Starting Korvelle when the user logs in. On Linux an XDG autostart entry: the user's
// own in `$XDG_CONFIG_HOME/autostart/` (else ~/.config/autostart/) overrides a
// system-wide one of the same name in `$XDG_CONFIG_DIRS/autostart/` (else
// /etc/xdg/autostart/), which the installed package ships; a build run from the tree has
// none, so it starts at login only once the user turns it on. The macOS side is a login
// item (autostart_macos.cpp).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace korvelle::autostart {

// The option a start at login runs with: the window stays hidden until asked for.
inline constexpr const char* kHiddenOption = "--hidden";

struct Places {
  std::filesystem::path user_dir;                 // where the user's entry goes
  std::vector<std::filesystem::path> system_dirs;  // looked at in order, first found wins
  std::string file_name;                          // "<bundle id>.desktop"
};

// The places from this process's environment.
Places places_from_environment(const std::string& bundle_id);
// The same from given values (null or empty: unset).
Places places_from(const std::string& bundle_id, const char* xdg_config_home, const char* home,
                   const char* xdg_config_dirs);

// The entry that starts `program` hidden at login.
std::string entry_text(std::string_view product_name, const std::filesystem::path& program);

// Whether the entry that counts (the user's, else the first system-wide one) starts
// Korvelle at login: present and not turned off (Hidden=true, or
// X-GNOME-Autostart-enabled=false).
bool enabled(const Places& places);

// Turns the start at login on or off, with the fewest files: on removes a user entry
// that turns a system-wide entry off, or writes the user's own entry when there is no
// system-wide one; off writes a user entry with Hidden=true over a system-wide one, or
// removes the user's own. Files are written owner-only-writable, through a temporary
// file. Answers the state now in effect.
Result<bool> set_enabled(const Places& places, bool on, std::string_view product_name,
                         const std::filesystem::path& program);

// The running program's own path (where a start at login finds it again).
Result<std::filesystem::path> own_program();

}  // namespace korvelle::autostart
