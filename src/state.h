#pragma once
// Managed state and process-wide flags of the native side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "recorder/capture.h"
#include "recorder/disk_space.h"
#include "upload/session.h"
#include "upload/worker.h"

namespace korvelle {

namespace recorder {
struct RecordingSession;
}

// Set once by the first quit request, never cleared.
extern std::atomic<bool> QUITTING;

// The one running native recording, if any, and the starts and stops under way.
//
// A start stores its session only at its end and a stop takes it out at its beginning,
// so the session alone does not tell whether recording work is going on. `in_flight`
// counts the starts and stops under way: while one is, a recording counts as active
// (no automatic quit), and the quit sequence waits for it before it takes the session.
//
// A thread that fails (throws) while holding the lock marks it poisoned, the way a
// panicking holder would: later holders see `poisoned` and treat the state as
// unknown. Use `lock()`; the guard poisons the state when it is destroyed during
// stack unwinding.
struct RecordingState {
  std::mutex mutex;
  std::condition_variable settled;  // told when `in_flight` drops
  bool poisoned = false;
  std::shared_ptr<recorder::RecordingSession> session;
  int in_flight = 0;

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
    // A session is stored or a start or stop is under way.
    bool active() const { return state_.session != nullptr || state_.in_flight > 0; }
    // Waits, the lock released meanwhile, until no start or stop is under way; false
    // when `deadline` came first.
    bool wait_settled(std::chrono::steady_clock::time_point deadline) {
      return state_.settled.wait_until(lock_, deadline, [this] { return state_.in_flight == 0; });
    }

   private:
    RecordingState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  Guard try_lock() { return Guard(*this, std::try_to_lock); }
};

// Counts one start or stop as under way for as long as it lives. Made while the
// state's lock is held (through `Guard`), so the quit sequence cannot slip in between.
class RecordingInFlight {
 public:
  explicit RecordingInFlight(RecordingState::Guard&, std::shared_ptr<RecordingState> state) : state_(std::move(state)) {
    ++state_->in_flight;
  }
  ~RecordingInFlight() {
    {
      std::lock_guard lock(state_->mutex);
      --state_->in_flight;
    }
    state_->settled.notify_all();
  }
  RecordingInFlight(const RecordingInFlight&) = delete;
  RecordingInFlight& operator=(const RecordingInFlight&) = delete;

 private:
  std::shared_ptr<RecordingState> state_;
};

// Length of one recording segment in the shipped program: one hour.
inline constexpr std::uint32_t kAppSegmentSeconds = 3600;

struct AppUploadState {
  upload::UploadWorker worker;
  std::filesystem::path app_data_dir;
  std::shared_ptr<upload::ApiSession> api_session;
  // The segment length recordings are cut at; fixed when the program is built (a
  // test build of the program cuts shorter ones).
  std::uint32_t segment_seconds = kAppSegmentSeconds;
  // How long a start waits for FFmpeg's first segment (tests on a loaded machine
  // allow longer).
  std::chrono::milliseconds first_frame_wait = recorder::kFirstFrameWait;
  // The free space a recording keeps in the recordings folder and the data folder;
  // nothing for the larger of 2 GiB and two segments at the preset's rate.
  std::optional<std::uint64_t> disk_margin_bytes = std::nullopt;
  std::chrono::milliseconds disk_check_interval = recorder::kDiskCheckInterval;
  std::chrono::milliseconds requeue_interval = recorder::kRequeueInterval;
};

// The account signed in to the upload side (see upload::SessionData::user_id); nothing
// while nobody is.
inline std::optional<std::string> signed_in_account(const AppUploadState& upload) {
  auto session = upload.api_session ? upload.api_session->get() : std::nullopt;
  if (!session) return std::nullopt;
  return session->user_id;
}

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

}  // namespace korvelle
