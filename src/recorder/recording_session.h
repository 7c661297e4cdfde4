#pragma once
// A running native recording, as kept in the recording state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "../idle_monitor.h"
#include "ffmpeg.h"
#include "segment_watcher.h"

namespace korvelle::recorder {

struct RecordingSession {
  std::optional<SegmentWatcher> watcher;  // taken by the finalize that ends the recording
  idle_monitor::IdleMonitor idle_monitor;
  std::uint64_t started_at_ms = 0;
  std::optional<std::string> shift_id;
  ActivePtr active;
  // Index of the last segment turned into an upload job; -1 before the first.
  std::shared_ptr<std::atomic<std::int32_t>> last_queued_index;
  // True while the capture is meant to run.
  std::shared_ptr<std::atomic<bool>> running;
  // The account signed in when it started, whose recording it is; nothing when nobody
  // was.
  std::optional<std::string> owner;

  // Segments queued during the whole recording.
  std::uint32_t segments_queued() const {
    const auto last = last_queued_index->load();
    return last < 0 ? 0 : static_cast<std::uint32_t>(last) + 1;
  }
};

// Stops FFmpeg, ends the watcher and queues the last segments; answers how many this
// last pass queued. The idle monitor must have been stopped first.
Result<std::uint32_t> finalize_watcher(RecordingSession& session, std::uint64_t end_ms);

// Ends a recording for the quit sequence: stops the idle monitor, stops the capture
// and queues the last segments. Answers the error text when finalizing fails.
std::optional<std::string> finalize_session(RecordingSession& session, std::uint64_t end_ms);

}  // namespace korvelle::recorder
