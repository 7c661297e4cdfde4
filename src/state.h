#pragma once
// Managed state and process-wide flags of the native side.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "upload/session.h"
#include "upload/worker.h"

namespace korvelle {

namespace recorder {
struct RecordingSession;
}

// Set once by the first quit request, never cleared.
extern std::atomic<bool> QUITTING;

// The one running native recording, if any.
//
// A thread that fails (throws) while holding the lock marks it poisoned, the way a
// panicking holder would: later holders see `poisoned` and treat the state as
// unknown. Use `lock()`; the guard poisons the state when it is destroyed during
// stack unwinding.
struct RecordingState {
  std::mutex mutex;
  bool poisoned = false;
  std::shared_ptr<recorder::RecordingSession> session;

  class Guard {
   public:
    explicit Guard(RecordingState& s) : state_(s), lock_(s.mutex), exceptions_(std::uncaught_exceptions()) {}
    Guard(RecordingState& s, std::try_to_lock_t) : state_(s), lock_(s.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
    }
    bool owns_lock() const { return lock_.owns_lock(); }
    bool poisoned() const { return state_.poisoned; }
    std::shared_ptr<recorder::RecordingSession>& session() { return state_.session; }

   private:
    RecordingState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  Guard try_lock() { return Guard(*this, std::try_to_lock); }
};

struct AppUploadState {
  upload::UploadWorker worker;
  std::filesystem::path app_data_dir;
  std::shared_ptr<upload::ApiSession> api_session;
};

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

}  // namespace korvelle
