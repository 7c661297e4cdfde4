#pragma once
// Small file helpers with error texts in the operating system's words.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace korvelle {

// An error text, or nothing on success.
using MaybeError = std::optional<std::string>;

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Reads a whole file; nothing when it is missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Size of a regular file; nothing when it is missing or unreadable.
std::optional<std::uintmax_t> file_size_of(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path` (created with `mode`), flushes it
// and renames it over `path`, so a reader or a crash sees either the old or the new
// file, never a half-written one.
MaybeError write_file_atomic(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

// Creates `dir` with missing parents, the last one with `mode` (existing folders are kept).
MaybeError create_dir_all(const std::filesystem::path& dir, mode_t mode);

// Whether `path` itself (not what a link names) is a regular file with a single name,
// owned by this user: a file this user made, not a link to or another name of
// someone's document.
bool is_own_single_file(const std::filesystem::path& path);

// Copies the regular file `from` to `to` (created with `mode`, replaced when it is a
// file), following a link at neither end; only a file `is_own_single_file` accepts is
// copied.
MaybeError copy_own_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

}  // namespace korvelle
