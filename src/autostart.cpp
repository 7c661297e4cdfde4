/*
 * Decides from small desktop-entry files whether the program starts at login, and changes that by
 * writing or removing the user's file alone. places_from turns environment values into candidate
 * paths, then enabled and set_enabled look at the files found there. Nothing is cached, so an
 * answer reflects the disk at that moment. A user file hides the system-wide one completely, which
 * is why switching off can mean writing a file and switching on can mean removing one.
 */
#ifndef __APPLE__
#include "autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "fs_util.h"
#include "session_store.h"

namespace korvelle::autostart {

namespace fs = std::filesystem;

namespace {

const char* set_or_null(const char* v) { return v && *v ? v : nullptr; }

// One argument of an Exec line: quoted when it holds anything the desktop entry rules
// reserve, with `"`, `` ` ``, `$` and `\` escaped inside the quotes; then every `\` doubled
// again, as a string value of the file.
std::string exec_argument(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`%=";
  std::string out = arg;
  if (arg.find_first_of(reserved) != std::string::npos) {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // For /a$b the quoting pass gives "/a\$b" and this pass gives "/a\\$b". The order matters: the
  // backslashes added by the quoting have to be doubled as well.
  std::string value;
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The value of `key` in the [Desktop Entry] group of the file at `path`; empty when
// absent.
std::string entry_value(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      // A prefix match, so blanks or a carriage return after the bracket do no harm. Any other
      // group header clears the flag, which keeps keys of later groups from being taken for the
      // entry's own.
      in_entry = line.rfind("[Desktop Entry]", 0) == 0;
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || trim(std::string_view(line).substr(0, eq)) != key) continue;
    return trim(std::string_view(line).substr(eq + 1));
  }
  return {};
}

// An absent key gives an empty value, so an entry counts as on unless it holds one of these exact
// lower-case words.
bool turned_off(const fs::path& entry) {
  return entry_value(entry, "Hidden") == "true" || entry_value(entry, "X-GNOME-Autostart-enabled") == "false";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The first system-wide entry, if any.
std::optional<fs::path> system_entry(const Places& places) {
  for (const auto& dir : places.system_dirs)
    if (is_file(dir / places.file_name)) return dir / places.file_name;
  return std::nullopt;
}

MaybeError write_entry(const Places& places, const std::string& text) {
  if (auto err = create_dir_all(places.user_dir, 0700)) return err;
  return write_file_atomic(places.user_dir / places.file_name, text, 0644);
}

MaybeError remove_entry(const Places& places) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so switching off twice succeeds.
  fs::remove(places.user_dir / places.file_name, ec);
  if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return std::nullopt;
}

}  // namespace

// When neither folder is usable, user_dir stays empty: enabled then looks at the system-wide
// entries alone and set_enabled refuses.
Places places_from(const std::string& bundle_id, const char* xdg_config_home, const char* home,
                   const char* xdg_config_dirs) {
  Places p;
  p.file_name = bundle_id + ".desktop";
  // Only absolute paths count, as the XDG rules say.
  if (set_or_null(xdg_config_home) && xdg_config_home[0] == '/')
    p.user_dir = fs::path(xdg_config_home) / "autostart";
  else if (set_or_null(home))
    p.user_dir = fs::path(home) / ".config" / "autostart";
  std::string dirs = set_or_null(xdg_config_dirs) ? xdg_config_dirs : "/etc/xdg";
  std::stringstream list(dirs);
  std::string dir;
  // /etc/xdg:rel::/opt/x yields /etc/xdg/autostart and /opt/x/autostart, in that order; the
  // relative and the empty part are dropped.
  while (std::getline(list, dir, ':'))
    if (!dir.empty() && dir.front() == '/') p.system_dirs.push_back(fs::path(dir) / "autostart");
  return p;
}

Places places_from_environment(const std::string& bundle_id) {
  return places_from(bundle_id, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), std::getenv("XDG_CONFIG_DIRS"));
}

std::string entry_text(std::string_view product_name, const fs::path& program) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(product_name) + "\n";
  text += "Comment=Start " + std::string(product_name) + " hidden when you log in\n";
  text += "Exec=" + exec_argument(program.string()) + " " + kHiddenOption + "\n";
  text += "Icon=korvelle\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool enabled(const Places& places) {
  if (!places.user_dir.empty() && is_file(places.user_dir / places.file_name))
    return !turned_off(places.user_dir / places.file_name);
  const auto system = system_entry(places);
  return system && !turned_off(*system);
}

Result<bool> set_enabled(const Places& places, bool on, std::string_view product_name, const fs::path& program) {
  if (places.user_dir.empty()) return fail("The start at login cannot be set: neither XDG_CONFIG_HOME nor HOME is set.");
  const auto system = system_entry(places);
  const bool system_on = system && !turned_off(*system);
  MaybeError err;
  if (on) {
    // A line break would split the Exec line in two, and exec_argument has no escape for it.
    // Switching off writes no path, so it skips this check.
    if (program.string().find('\n') != std::string::npos)
      return fail("The start at login cannot be set: the program's path holds a line break.");
    // A system-wide entry that is on needs no user file beside it. If it is missing or itself
    // turned off, a full user entry has to take its place.
    err = system_on ? remove_entry(places) : write_entry(places, entry_text(product_name, program));
  } else {
    err = system_on ? write_entry(places, "[Desktop Entry]\nType=Application\nName=" + std::string(product_name) +
                                              "\nHidden=true\n")
                    : remove_entry(places);
  }
  if (err) return fail("The start at login cannot be set: " + *err);
  return enabled(places);
}

Result<fs::path> own_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The program's own path is not known: " + ec.message());
  return path;
}

}  // namespace korvelle::autostart
#endif
