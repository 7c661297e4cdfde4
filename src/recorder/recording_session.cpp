#include "recording_session.h"

namespace korvelle::recorder {

Result<std::uint32_t> finalize_watcher(RecordingSession& session, std::uint64_t end_ms) {
  if (!session.watcher) return std::uint32_t{0};
  auto watcher = std::move(*session.watcher);
  session.watcher.reset();
  return watcher.finalize(end_ms);
}

std::optional<std::string> finalize_session(RecordingSession& session, std::uint64_t end_ms) {
  session.idle_monitor.stop_and_join();
  if (auto done = finalize_watcher(session, end_ms); !done) return done.error();
  return std::nullopt;
}

}  // namespace korvelle::recorder
