#pragma once
// Korvelle's private folder for the files it records: FFmpeg's segments and their MP4
// remuxes. One folder per running Korvelle, made with mkdtemp (owner-only, a name
// nobody can guess or claim beforehand) inside the user's temporary folder, so other
// users of the machine can neither read the recordings nor plant files or links
// where FFmpeg writes.
#include <filesystem>

#include "../result.h"

namespace korvelle::recorder {

// The folder, made when first asked for, and made anew when the one in use has gone
// or is no longer a private folder of this user (a temporary-folder cleaner removed
// it, or something else now stands under its name). Error text when none can be made.
Result<std::filesystem::path> prepare_recordings_folder();

// The folder in use, prepared on first use. When no folder can be made, a path under
// which nothing can exist, so nothing is ever written to a shared place instead.
std::filesystem::path recordings_folder();

// A real folder (not a link) owned by this user, with no access for anyone else.
bool is_private_folder(const std::filesystem::path& dir);

// Whether `dir` is a recordings folder as Korvelle makes them: named like one and a
// private folder of this user. A folder of that name that another user made (after a
// restart emptied the temporary folder, say) is not.
bool is_recordings_folder(const std::filesystem::path& dir);

// Whether `path` names a recording Korvelle made: a regular file with a single link
// (not a symbolic or hard link to something else), owned by this user, directly inside
// the recordings folder in use. The error text tells the page why not.
Result<void> check_own_recording(const std::filesystem::path& path);

// Removes the folder in use when it is empty (at the orderly quit); a folder that
// still holds files stays, and another Korvelle's folder is never touched.
void release_recordings_folder();

// Removes the folder of a Korvelle that ended without releasing it, once crash recovery
// has taken its segments and it is empty. Only a private folder of this user with the
// name Korvelle gives its folders, and never the one in use.
void remove_left_recordings_folder(const std::filesystem::path& dir);

}  // namespace korvelle::recorder
