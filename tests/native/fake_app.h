/*
 * Implements AppHandle in memory, so that code written for the desktop shell can run in a test and
 * be checked afterwards. Calls made through the interface land in containers guarded by one mutex,
 * and the readers hand back copies taken under it, so a test can look while other threads still
 * report. Events, queued tasks and exit requests also signal a condition variable, on which
 * wait_for_events sleeps. Posted work either runs on the posting thread or stays queued until the
 * test calls run_tasks. Calls on a window fail unless its label was put in the map first, by
 * add_window or create_window.
 */
#pragma once
// A stand-in for the application shell: records events and window calls, and runs
// posted main-thread tasks when the test says so (or at once with `run_inline`).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_handle.h"

namespace korvelle::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class FakeApp : public AppHandle {
 public:
  // When true, posted tasks run at once on the posting thread.
  bool run_inline = false;

  // Receives events as the shell does, serialised, and records them read back.
  void deliver_event(const std::string& name, const std::string& payload_json) override {
    // Parsed before the lock is taken: malformed text throws with the mutex free and nothing
    // recorded. The ordered type keeps the keys in the order they were sent, and comparing two
    // such objects is sensitive to that order.
    auto payload = nlohmann::ordered_json::parse(payload_json);
    std::lock_guard lock(mutex_);
    events_.push_back({name, std::move(payload)});
    cv_.notify_all();
  }

  bool post_to_main(std::function<void()> task) override {
    // Read without the mutex, so set it before other threads can post. The task runs with no lock
    // held and may therefore call back into this object.
    if (run_inline) {
      task();
      return true;
    }
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }

  // Runs queued main-thread tasks (including ones they post) until none is left.
  std::size_t run_tasks() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers just the removal from the queue. The mutex is not recursive, so a task
        // run under it would deadlock as soon as it posted another or delivered an event. One
        // queued task that posts a second gives a result of 2.
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    // The copy lives until the loop ends, so the references stay valid while the filtering itself
    // runs without the lock.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until `count` events named `name` were emitted; false on time-out.
  bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so events recorded earlier count too; the
    // total runs since the last clear_events. A wake-up caused by a task or an exit request just
    // leads to another count.
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                    [&](const RecordedEvent& e) { return e.name == name; })) >= count;
    });
  }

  // --- windows ---
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // The map is sorted by label, so the result is in that order and not in the order of creation.
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
  }
  std::optional<std::string> show_window(const std::string& l) override { return window_call(l, "show"); }
  std::optional<std::string> hide_window(const std::string& l) override { return window_call(l, "hide"); }
  std::optional<std::string> focus_window(const std::string& l) override { return window_call(l, "focus"); }
  std::optional<std::string> unminimize_window(const std::string& l) override { return window_call(l, "unminimize"); }
  std::optional<std::string> close_window(const std::string& l) override {
    auto err = window_call(l, "close");
    // Taken only now because window_call locks the same mutex itself. Erasing an unknown label
    // does nothing, so its "window not found" error is returned unchanged.
    std::lock_guard lock(mutex_);
    windows_.erase(l);
    return err;
  }
  std::optional<std::string> destroy_window(const std::string& l) override {
    auto err = window_call(l, "destroy");
    std::lock_guard lock(mutex_);
    windows_.erase(l);
    return err;
  }
  // The flag is left out of the record: a test can see that the call was made, not which value it
  // carried.
  std::optional<std::string> set_ignore_mouse_events(const std::string& l, bool) override {
    return window_call(l, "ignore_mouse");
  }
  std::optional<std::string> set_always_on_top(const std::string& l, bool) override { return window_call(l, "on_top"); }
  std::optional<std::string> set_visible_on_all_workspaces(const std::string& l, bool) override {
    return window_call(l, "all_workspaces");
  }
  std::optional<std::string> create_window(const WindowOptions& o) override {
    std::lock_guard lock(mutex_);
    // A duplicate leaves the first window's options as they were and records no call.
    if (windows_.count(o.label)) return "a window with label `" + o.label + "` already exists";
    windows_[o.label] = o;
    window_calls_.push_back("create " + o.label);
    return std::nullopt;
  }
  std::optional<std::string> configure_overlay(const std::string& l) override { return window_call(l, "configure_overlay"); }
  std::optional<WindowOptions> window_options(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // Sets up a window without an entry in window_calls(), unlike create_window. A label already
  // present gets default options again.
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    WindowOptions options;
    options.label = label;
    windows_[label] = std::move(options);
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  std::vector<DisplayInfo> displays() override { return displays_; }
  // Public so that a test can replace the list. It is read without the mutex, so change it before
  // other threads ask.
  std::vector<DisplayInfo> displays_ = {{0, 0, 1280, 800, 1.0, "fake-0"}};

  std::optional<std::string> create_tray(TrayOptions options) override {
    std::lock_guard lock(mutex_);
    if (tray_) return "a tray icon with id `" + options.id + "` already exists";
    // Copied out before the move below, which leaves the text in `options` unspecified.
    tooltip_ = options.tooltip;
    tray_ = std::move(options);
    return std::nullopt;
  }
  bool tray_available() override { return tray_available_; }
  bool tray_available_ = true;
  std::optional<TrayOptions> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }

  // Works without a tray icon, and leaves the options returned by tray() with the text they were
  // created with.
  std::optional<std::string> set_tray_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
    return std::nullopt;
  }
  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }

  // Stand-in idle signals, set by the test.
  std::atomic<bool> locked{false};
  std::atomic<bool> display_asleep{false};
  std::atomic<int> idle_checks{0};
  bool screen_locked() override {
    // Only the lock question is counted, so a round that asks about the lock and the display adds
    // one, not two.
    ++idle_checks;
    return locked;
  }
  bool main_display_asleep() override { return display_asleep; }
  // Whether the fake hears the desktop's announcements (the test calls idle_signal()).
  std::atomic<bool> signals_watched{false};
  bool idle_signals_watched() override { return signals_watched; }

  void request_exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(status);
    cv_.notify_all();
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }

  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    // Joined into one string so that a single comparison checks title and body together.
    notifications_.push_back(title + "|" + body);
  }
  std::vector<std::string> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Addresses handed to the desktop's launcher.
  std::vector<std::string> launched_urls() const {
    std::lock_guard lock(mutex_);
    return launched_urls_;
  }

 protected:
  std::optional<std::string> launch_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    launched_urls_.push_back(url);
    return std::nullopt;
  }

 private:
  // Shared path of the calls on an existing window; "show" on "main" is recorded as "show main".
  // It locks the mutex itself, so a caller must not hold it. An unknown label is answered with an
  // error and not recorded.
  std::optional<std::string> window_call(const std::string& label, const std::string& what) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return "window not found: " + label;
    window_calls_.push_back(what + " " + label);
    return std::nullopt;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> launched_urls_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, WindowOptions> windows_;
  std::vector<std::string> window_calls_;
  std::vector<int> exit_requests_;
  std::vector<std::string> notifications_;
  std::string tooltip_;
  std::optional<TrayOptions> tray_;
};

}  // namespace korvelle::testing
