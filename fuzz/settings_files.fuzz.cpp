// The settings files: whatever bytes sit in desktop-session.json, api-base.txt and
// upload-preferences.json, the reads give a value or the default, and a session that
// reads saves and reads back the same.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "session_store.h"

using namespace korvelle;
using korvelle::fuzzing::check;

namespace {

void put(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzzing::sandbox() / "settings";
  static const bool made = std::filesystem::create_directories(folder) || true;
  (void)made;
  for (const char* name : {session_store::kSessionFile, session_store::kApiBaseFile, session_store::kPreferencesFile})
    put(folder / name, data, size);

  session_store::load_upload_preferences(folder);
  if (auto base = session_store::load_api_base(folder)) {
    check(!base->empty() && *base == trim(*base), "a stored address comes back trimmed and not empty");
    check(!session_store::save_api_base(folder, *base), "a read address saves");
    check(session_store::load_api_base(folder) == base, "a saved address reads back the same");
  }
  if (auto session = session_store::load_session(folder)) {
    check(!session_store::save_session(folder, *session), "a read session saves");
    auto again = session_store::load_session(folder);
    check(again && *again == *session, "a saved session reads back the same");
  }
  return 0;
}
