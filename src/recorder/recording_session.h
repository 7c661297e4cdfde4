#pragma once
// A running native recording, as kept in the recording state.
#include <cstdint>
#include <optional>
#include <string>

namespace korvelle::recorder {

struct RecordingSession;

// Ends a recording for the quit sequence: stops the idle monitor, stops the capture
// and queues the last segments. Answers the error text when finalizing fails.
std::optional<std::string> finalize_session(RecordingSession& session, std::uint64_t end_ms);

}  // namespace korvelle::recorder
