#include "recordings_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "../fs_util.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the six X.
constexpr std::string_view kFolderPrefix = "korvelle-recordings-";
constexpr std::size_t kFolderNameLength = kFolderPrefix.size() + 6;

constexpr const char* kNotOwnRecordingText = "Only recordings made by Korvelle can be queued for upload.";

std::mutex folder_mutex;
fs::path folder_in_use;  // guarded by folder_mutex; empty until first made

fs::path temp_root() {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

bool is_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

bool is_recordings_folder(const fs::path& dir) {
  const auto name = dir.filename().string();
  return name.size() == kFolderNameLength && name.starts_with(kFolderPrefix) && is_private_folder(dir);
}

Result<fs::path> prepare_recordings_folder() {
  std::lock_guard lock(folder_mutex);
  if (!folder_in_use.empty() && is_private_folder(folder_in_use)) return folder_in_use;
  std::string name = (temp_root() / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return fail("Unable to create the recordings folder: " + os_error_text(errno));
  folder_in_use = fs::path(name).lexically_normal();
  return folder_in_use;
}

fs::path recordings_folder() {
  {
    std::lock_guard lock(folder_mutex);
    if (!folder_in_use.empty()) return folder_in_use;
  }
  if (auto made = prepare_recordings_folder()) return *made;
  // Below a file that is not a folder: every write there fails.
  return "/dev/null/korvelle-recordings";
}

Result<void> check_own_recording(const fs::path& path) {
  auto folder = prepare_recordings_folder();
  if (!folder) return fail(folder.error());
  if (!path.is_absolute() || path.lexically_normal() != path || path.parent_path() != *folder)
    return fail(kNotOwnRecordingText);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("Unable to queue recording: " + os_error_text(errno));
  if (!is_own_single_file(path)) return fail(kNotOwnRecordingText);
  return {};
}

void release_recordings_folder() {
  std::lock_guard lock(folder_mutex);
  if (folder_in_use.empty()) return;
  ::rmdir(folder_in_use.c_str());  // fails, and keeps the folder, while it holds files
  folder_in_use.clear();
}

void remove_left_recordings_folder(const fs::path& dir) {
  std::lock_guard lock(folder_mutex);
  if (dir.lexically_normal() == folder_in_use || !is_recordings_folder(dir)) return;
  ::rmdir(dir.c_str());  // fails, and keeps the folder, while it holds files
}

}  // namespace korvelle::recorder
