#pragma once
// Free space where recordings are written: FFmpeg's segments in the temporary folder and
// the upload queue in the data folder. A recording does not start, or stops cleanly,
// while either is short of space, so a full disk never cuts a segment short.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"

namespace korvelle::recorder {

// Free space a recording keeps: room for this many segments at the preset's rate...
inline constexpr std::uint64_t kSegmentsOfRoom = 2;
// ...and this much besides, for the MP4 copy of a short segment, the queue's files and
// the estimate's error on a small preset.
inline constexpr std::uint64_t kReserveBytes = std::uint64_t{64} << 20;  // 64 MiB
// How often a running recording looks at the free space.
inline constexpr std::chrono::seconds kDiskCheckInterval{60};
// How often segments that a final pass could not queue (the disk was full) are tried
// again, until they are queued or Korvelle quits (then recovery takes them at the next
// start).
inline constexpr std::chrono::seconds kRequeueInterval{30};

inline constexpr const char* kDiskFullStopText =
    "The disk is full: the recording stopped. What was captured stays on this computer and is queued for upload once "
    "there is free space again.";

// Why a recording stopped by itself, as the page hears it in "recording://stopped".
inline constexpr const char* kStopReasonDiskFull = "disk_full";  // FFmpeg could not write
inline constexpr const char* kStopReasonDiskLow = "disk_low";    // the guard stopped it

// The desktop notification of a recording that stopped by itself ("Recording stopped",
// then the body for its reason, nothing for FFmpeg's own end): the window may be hidden
// in the tray, and the user must hear of it there too. The page's notes say the same.
inline constexpr const char* kStopNoticeDiskFullBody =
    "The disk is full: recording stopped and what was captured is saved. Free some space to record again.";
inline constexpr const char* kStopNoticeDiskLowBody =
    "The disk is almost full: recording stopped and saved. Free some space to record again.";
inline constexpr const char* kStopNoticeUnexpectedBody =
    "The recording stopped unexpectedly. What was captured is saved and queued for upload.";
const char* stop_notice_body(const char* reason);

// A generous estimate of the encoder's output for a preset, in bytes per second: the
// screen's pixels at 0.05 bits each at CRF 23, halving every 6 steps of CRF.
std::uint64_t estimated_bytes_per_second(const EffectivePreset& preset);
// The free space to keep: `kSegmentsOfRoom` segments and `kReserveBytes`.
std::uint64_t low_disk_margin(const EffectivePreset& preset, std::uint32_t segment_seconds);

// Bytes available to this user on the volume of `path`; nothing when it cannot be told.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);
// The first of `folders` whose volume has less than `margin` bytes free; nothing when
// all have enough (a folder whose space cannot be told counts as having enough).
std::optional<std::filesystem::path> short_of_space(const std::vector<std::filesystem::path>& folders,
                                                    std::uint64_t margin);

enum class Rounding { Down, Up };
// A size as the user reads it, in decimal units: "999 bytes", "1.5 GB", "184 MB" (tenths
// below 10 of a unit, whole units above). Free space is rounded down, space needed up.
std::string byte_size_text(std::uint64_t bytes, Rounding rounding);

// Why a start is refused: "The disk is almost full: 40 MB free in /tmp/…, a recording
// needs 184 MB. Free some space to record."
std::string disk_low_start_text(const std::filesystem::path& folder, std::uint64_t free, std::uint64_t needed);

// Whether an error text (the system's, FFmpeg's) says the disk is full.
bool is_disk_full_error(std::string_view text);

}  // namespace korvelle::recorder
