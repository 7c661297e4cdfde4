// macOS: the start at login is a login item of the app bundle (SMAppService on macOS 13
// and later). Built only on macOS; to be filled in with the bundle's signing.
#include "autostart.h"

namespace korvelle::autostart {

Places places_from_environment(const std::string& bundle_id) { return {{}, {}, bundle_id}; }
Places places_from(const std::string& bundle_id, const char*, const char*, const char*) { return {{}, {}, bundle_id}; }
std::string entry_text(std::string_view, const std::filesystem::path&) { return {}; }
bool enabled(const Places&) { return false; }
Result<bool> set_enabled(const Places&, bool, std::string_view, const std::filesystem::path&) {
  return fail("Starting at login is not available on macOS yet.");
}
Result<std::filesystem::path> own_program() { return fail("The program's own path is not known."); }

}  // namespace korvelle::autostart
