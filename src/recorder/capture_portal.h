#pragma once
// Recording a Wayland desktop: the desktop portal grants a screen cast, and its
// PipeWire stream feeds FFmpeg raw frames through a pipe.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../app_handle.h"
#include "capture_source.h"

namespace korvelle::recorder {

// The portal's restore token is kept in this owner-only file of the data folder, so
// that only the first recording on a machine asks the user to choose a screen.
std::filesystem::path restore_token_path(const std::filesystem::path& data_dir);
// The stored token; nothing when there is none or it is not a token the portal gave.
std::optional<std::string> load_restore_token(const std::filesystem::path& data_dir);
// Stores a new token, or removes the stored one when there is none.
void save_restore_token(const std::filesystem::path& data_dir, const std::optional<std::string>& token);

inline constexpr const char* kNoCastFramesText = "No screen frames came from the desktop's screen sharing.";

std::unique_ptr<CaptureSource> portal_capture_source(AppPtr app, std::filesystem::path data_dir);

}  // namespace korvelle::recorder
