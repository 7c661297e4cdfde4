#pragma once
// Main-window visibility, the tray tooltip and the automatic quit once background
// work ends after the window was closed.
#include <atomic>
#include <optional>
#include <string>

#include "app_handle.h"

namespace korvelle {

extern std::atomic<bool> HIDDEN_TO_TRAY;
extern std::atomic<bool> BACKGROUND_WORK_WHEN_HIDDEN;

// Whether a recording runs (or a start or stop of one is under way), waiting for the
// recording lock; false when the state is not registered or the lock is poisoned.
bool is_recording_active(const AppPtr& app);
// The same without waiting: nothing when the state is not registered, the lock is
// busy or poisoned.
std::optional<bool> is_recording_active_nonblocking(const AppPtr& app);

namespace tray {

inline constexpr const char* kFramePrefix = "recording-frame-";
inline constexpr const char* kTrayId = "korvelle-tray";
inline constexpr const char* kOpenItem = "tray-open";
inline constexpr const char* kExitItem = "tray-exit";
// Told once when the window is closed on a desktop that shows no tray icons.
inline constexpr const char* kNoTrayTitle = "Korvelle is still running";
inline constexpr const char* kNoTrayBody = "Start Korvelle again to bring its window back.";
bool is_frame_label(const std::string& label);

std::optional<std::string> setup_tray(const AppPtr& app);
// Any thread: clears both flags and shows the main window on the main thread (a show
// already waiting for the main thread covers this one).
void show_main_window(const AppPtr& app);
void show_main_window_inner(const AppPtr& app);  // main thread
void hide_main_window_from_close(const AppPtr& app, const std::string& label);  // main thread
// Any thread but the main one: reads the pending-upload count from the queue on the
// calling thread, then sets the tooltip on the main thread.
void update_tray_tooltip(const AppPtr& app);
// Main thread: sets the tooltip with the pending-upload count as last read.
void update_tray_tooltip_inner(const AppPtr& app);
std::string tooltip_text(std::optional<bool> recording, std::size_t pending);
// Any thread.
void maybe_auto_quit_if_idle(const AppPtr& app);

}  // namespace tray
}  // namespace korvelle
