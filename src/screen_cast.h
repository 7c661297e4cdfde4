#pragma once
// A screen cast from the desktop's portal (Wayland sessions): what the recorder asks
// the shell for, and what it gets back. The shell holds the conversation with the
// portal; the recorder reads the picture from PipeWire.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "recorder/process.h"

namespace korvelle {

// The page takes a start error naming "screen recording" or "permission" for a missing
// permission and keeps Start off until the main screen shows again: a choice the user
// declined in the desktop's dialog is neither.
inline constexpr const char* kScreenCastCancelledText =
    "Recording did not start: sharing the screen was cancelled. Press Start again and choose the screen to share.";
inline constexpr const char* kScreenCastTimedOutText =
    "Recording did not start: no screen was chosen in time. Press Start again and choose the screen to share.";
inline constexpr const char* kScreenCastFailedText =
    "The desktop could not start sharing the screen. Try again; if it keeps failing, sign out of the desktop and "
    "back in.";
inline constexpr const char* kNoScreenCastPortalText =
    "Screen recording on this Wayland desktop needs the desktop portal, and none answers. Install your desktop's "
    "portal back end (xdg-desktop-portal-gnome, xdg-desktop-portal-kde or xdg-desktop-portal-wlr), then sign out "
    "and back in.";

inline constexpr const char* kScreenCastAbandonedText = "Korvelle is quitting; no recording can start now.";

struct ScreenCastRequest {
  // The token of the last grant: the desktop shares the same screen again without
  // asking the user to choose it.
  std::optional<std::string> restore_token;
  // How long the whole conversation may take, the user's choice included.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  // Asked while the user chooses: true gives the request up (Korvelle is quitting).
  std::function<bool()> abandoned;
  // Called once, on any thread, when the desktop ends the cast by itself (the user
  // stopped sharing, the portal closed the session). Never called after
  // `close_screen_cast`.
  std::function<void()> on_closed;
};

struct ScreenCastGrant {
  recorder::UniqueFd pipewire;   // the connection to PipeWire that sees the stream
  std::uint32_t node_id = 0;     // the stream's node
  std::uint32_t width = 0;       // the shared screen's size; 0 when the portal did not say
  std::uint32_t height = 0;
  std::optional<std::string> restore_token;  // for the next request
  std::string session;           // the portal's session, closed with `close_screen_cast`
};

}  // namespace korvelle
