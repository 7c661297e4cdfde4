#include "recording_session.h"

// Placeholder until the recorder lands: no recording can be started, so none is finalized.
namespace korvelle::recorder {

struct RecordingSession {};

std::optional<std::string> finalize_session(RecordingSession&, std::uint64_t) { return std::nullopt; }

}  // namespace korvelle::recorder
