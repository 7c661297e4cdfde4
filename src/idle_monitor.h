#pragma once
// The idle monitor: while a recording runs, watches for a locked screen or a sleeping
// display and then ends the recording. Started with the recording, or disabled when
// the page allows idle recording.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app_handle.h"

namespace korvelle::idle_monitor {

// Time between the end of one check and the start of the next, where the desktop
// announces nothing.
inline constexpr std::chrono::milliseconds kCheckInterval{1500};
// The same where the shell hears the desktop's announcements (each one brings a check at
// once): what announces nothing, such as a display powered down on its own, is found
// this late.
inline constexpr std::chrono::milliseconds kSlowCheckInterval{20000};

// The monitor's stop flag. Setting it also cuts short the pause between checks, and so
// does a poke (the flag stays unset).
class StopFlag {
 public:
  explicit StopFlag(bool value) : value_(value) {}
  bool is_set() const { return value_.load(); }
  void set() {
    {
      std::lock_guard lock(mutex_);
      value_.store(true);
    }
    cv_.notify_all();
  }
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    cv_.notify_all();
  }
  // Pauses up to `duration` or until poked; true when the flag is set.
  bool wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, duration, [this] { return value_.load() || poked_; });
    poked_ = false;
    return value_.load();
  }

 private:
  std::atomic<bool> value_;
  bool poked_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable cv_;
};

class IdleMonitor {
 public:
  // Starts the monitor thread.
  static IdleMonitor start(AppPtr app);
  // A monitor whose flag is already set and that has no thread.
  static IdleMonitor disabled() { return IdleMonitor(std::make_shared<StopFlag>(true)); }

  IdleMonitor(IdleMonitor&&) = default;
  IdleMonitor& operator=(IdleMonitor&&) = delete;
  ~IdleMonitor() { stop_and_join(); }

  // Sets the stop flag and, when there is a thread, waits for it to end. The monitor
  // thread itself drops the session it stopped: it lets its own handle go instead.
  void stop_and_join() {
    if (stop) stop->set();
    if (!thread || !thread->joinable()) return;
    if (thread->get_id() == std::this_thread::get_id()) thread->detach();
    else thread->join();
  }
  bool has_thread() const { return thread.has_value(); }

  std::shared_ptr<StopFlag> stop;
  std::optional<std::thread> thread;

 private:
  explicit IdleMonitor(std::shared_ptr<StopFlag> flag) : stop(std::move(flag)) {}
};

// The thread body: one check, then a pause (cut short by the desktop's announcements),
// until the flag is set or the monitor has stopped the recording itself.
void run_loop(AppPtr app, std::shared_ptr<StopFlag> stop);

// Why a recording was stopped for idleness, as the page hears it.
inline constexpr const char* kScreenLocked = "screen_locked";
inline constexpr const char* kDisplayOff = "display_off";
inline constexpr const char* kStoppedTitle = "Recording stopped";
inline constexpr const char* kLockedBody =
    "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload.";
inline constexpr const char* kDisplayOffBody =
    "Display turned off \u2014 you appear idle. Your recording was saved and queued for upload.";

// Shows the "Recording stopped" notification for the reason.
void notify_idle_stop(const AppPtr& app, bool display_off);

}  // namespace korvelle::idle_monitor
