#pragma once
// The narrow interface through which the core (commands, recorder, upload queue,
// settings) reaches the application shell. The Qt shell implements it in the
// application; tests use a fake that records events and runs posted tasks.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "managed_state.h"
#include "result.h"
#include "screen_cast.h"
#include "url_policy.h"

namespace korvelle {

struct DisplayInfo {
  int x = 0;
  int y = 0;
  int width = 0;   // logical pixels
  int height = 0;  // logical pixels
  double scale = 1.0;
  std::string name;
};

// What a window created at run time shows.
enum class WindowContent {
  Page,            // `page` of the embedded page assets, in a web view
  RecordingFrame,  // the recording frame, painted by the shell along the window's edges
};

// Options for a window created at run time (frame windows).
struct WindowOptions {
  std::string label;
  WindowContent content = WindowContent::Page;
  std::string page;  // path inside the embedded page assets, for `WindowContent::Page`
  std::string title;
  DisplayInfo geometry;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool visible = true;        // shown when created
  bool ignore_mouse = false;  // clicks pass through to what lies beneath
};

// The tray icon, as the core describes it to the shell.
struct TrayMenuItem {
  std::string id;
  std::string label;
};
// Icon events the core tells apart; everything else (press, right or middle button,
// pointer moves) arrives as `Other`.
enum class TrayClick { LeftRelease, LeftDoubleClick, Other };
struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(TrayClick)> on_click;                  // main thread
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload (keys in the order given) to the page of
  // every window. Callable from any thread; delivery happens on the main thread.
  // Never throws into its caller: text that is not valid UTF-8 (a server's odd answer
  // quoted in an error) goes out with U+FFFD in its place, and an event that cannot be
  // sent is dropped.
  void emit_event(const std::string& name, const nlohmann::ordered_json& payload) noexcept {
    try {
      deliver_event(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
      // The page may be gone; an event is never worth the caller's work.
    }
  }

  // Queues a task for the main thread's event loop and returns at once.
  // Returns false when the task cannot be queued (the loop is gone).
  virtual bool post_to_main(std::function<void()> task) = 0;

  // Managed state, registered by type once at start-up.
  ManagedState& state() { return state_; }

  // --- Windows, by label. Main thread only unless stated otherwise. ---
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Each returns an error text, or nothing on success.
  virtual std::optional<std::string> show_window(const std::string& label) = 0;
  virtual std::optional<std::string> hide_window(const std::string& label) = 0;
  virtual std::optional<std::string> focus_window(const std::string& label) = 0;
  virtual std::optional<std::string> unminimize_window(const std::string& label) = 0;
  virtual std::optional<std::string> close_window(const std::string& label) = 0;    // close request
  virtual std::optional<std::string> destroy_window(const std::string& label) = 0;  // no close request
  virtual std::optional<std::string> set_ignore_mouse_events(const std::string& label, bool ignore) = 0;
  virtual std::optional<std::string> set_always_on_top(const std::string& label, bool on_top) = 0;
  virtual std::optional<std::string> set_visible_on_all_workspaces(const std::string& label, bool all) = 0;
  virtual std::optional<std::string> create_window(const WindowOptions& options) = 0;
  // Keeps an overlay window (a recording frame) in front of everything, on every
  // workspace and out of task bars and window lists.
  virtual std::optional<std::string> configure_overlay(const std::string& label) = 0;
  virtual std::vector<DisplayInfo> displays() = 0;

  // --- Tray icon (main thread). ---
  // Creates the icon with the application's window icon, when it has one.
  virtual std::optional<std::string> create_tray(TrayOptions options) = 0;
  // Whether the desktop shows tray icons at all (none on a bare X server or a desktop
  // without a status-notifier host).
  virtual bool tray_available() = 0;
  virtual std::optional<std::string> set_tray_tooltip(const std::string& text) = 0;

  // --- Idle signals for the idle monitor. Callable from any thread; each may wait a
  // moment for the system's answer. A question that cannot be answered counts as no. ---
  virtual bool screen_locked() = 0;
  virtual bool main_display_asleep() = 0;
  // Whether the shell hears the desktop announce a lock or a blanked screen as it
  // happens (then the monitor asks only now and then, for what sends no such notice).
  virtual bool idle_signals_watched() { return false; }
  // The shell reports such an announcement here (any thread); each listener gets it.
  void idle_signal() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(listener_mutex_);
      for (const auto& [id, listener] : idle_listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener();
  }
  int add_idle_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    idle_listeners_.emplace_back(++last_idle_listener_, std::move(listener));
    return last_idle_listener_;
  }
  void remove_idle_listener(int id) {
    std::lock_guard lock(listener_mutex_);
    std::erase_if(idle_listeners_, [id](const auto& entry) { return entry.first == id; });
  }

  // --- Screen cast through the desktop portal (Wayland). Callable from any thread but
  // the main one; each may wait for the desktop and the user. ---
  // Whether a screen-cast portal answers on the session bus.
  virtual bool screen_cast_available() { return false; }
  // Asks the portal for the main screen. The error is a text for the user: the request
  // was cancelled, timed out, or the desktop could not start the cast.
  virtual Result<ScreenCastGrant> open_screen_cast(const ScreenCastRequest&) { return fail(kNoScreenCastPortalText); }
  // Ends a granted cast's session; nothing happens for an unknown or ended one.
  virtual void close_screen_cast(const std::string& session) {}

  // --- Process. ---
  // Asks the shell to exit with the given status. The run-event hook may refuse it.
  // Callable from any thread.
  virtual void request_exit(int status) = 0;

  // --- Background work. Callable from any thread. ---
  // The upload worker reports here that a job or a pass has ended; the application
  // layer (set up at start-up) refreshes the tray and decides whether a quit that waits
  // for background work can go ahead.
  void background_work_ended() {
    std::function<void()> listener;
    {
      std::lock_guard lock(listener_mutex_);
      listener = work_ended_listener_;
    }
    if (listener) listener();
  }
  void on_background_work_ended(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    work_ended_listener_ = std::move(listener);
  }

  // --- Windows something outside the app took away (main thread). ---
  // The shell reports a shown window that another program destroyed or unmapped (the
  // recording frames must stay up while a recording runs).
  void window_lost(const std::string& label) {
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard lock(listener_mutex_);
      listener = window_lost_listener_;
    }
    if (listener) listener(label);
  }
  void on_window_lost(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(listener_mutex_);
    window_lost_listener_ = std::move(listener);
  }

  // --- Plug-ins. Callable from any thread. ---
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Has the desktop open a web or e-mail address; anything else is refused with an
  // error text and never reaches the launcher.
  std::optional<std::string> open_url(const std::string& url) {
    if (auto refused = check_openable_url(url)) return refused;
    return launch_url(url);
  }

 protected:
  // Hands an address that passed the check to the desktop's launcher.
  virtual std::optional<std::string> launch_url(const std::string& url) = 0;
  // Hands one event to the pages: `payload_json` is compact JSON and valid UTF-8.
  virtual void deliver_event(const std::string& name, const std::string& payload_json) = 0;

 private:
  ManagedState state_;
  std::mutex listener_mutex_;
  std::function<void()> work_ended_listener_;
  std::function<void(const std::string&)> window_lost_listener_;
  std::vector<std::pair<int, std::function<void()>>> idle_listeners_;
  int last_idle_listener_ = 0;
};

using AppPtr = std::shared_ptr<AppHandle>;

}  // namespace korvelle
