#pragma once
// The capture command line: FFmpeg recording the main screen into numbered Matroska
// segments. The input is platform-specific (avfoundation on macOS, x11grab on Linux);
// everything after it is shared.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../recording_preset.h"
#include "../result.h"
#include "capture_source.h"
#include "ffmpeg.h"

namespace korvelle::recorder {

// Length of one segment in production: one hour.
inline constexpr std::uint32_t kSegmentSeconds = 3600;

// How long a start waits for FFmpeg's first segment before it reports that no screen
// frames come.
inline constexpr std::chrono::milliseconds kFirstFrameWait{8000};

struct CaptureOptions {
  std::uint32_t segment_seconds = kSegmentSeconds;
  std::chrono::milliseconds first_frame_wait = kFirstFrameWait;
};

// The preset clamped into the supported ranges, with the key-frame interval.
struct EffectivePreset {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint32_t crf = 0;
  std::uint32_t gop = 0;
};
EffectivePreset effective_preset(const RecordingPresetInput& preset);

// "fps={:.6},scale=W:H:force_original_aspect_ratio=decrease,pad=W:H:(ow-iw)/2:(oh-ih)/2,setsar=1".
std::string video_filter(const EffectivePreset& preset);

// The lines of a program's output, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text);

// macOS: the screen's device index in FFmpeg's avfoundation device listing; "0" when
// the listing names no screen in its video section.
std::string parse_screen_device_index(std::string_view listing);
std::vector<std::string> avfoundation_input_args(const std::string& device_index);

// Linux: where the primary monitor sits on the X screen.
struct MonitorGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MonitorGeometry&) const = default;
};
// From `xrandr --current`: the output marked primary, else the first connected output
// with a mode, else the whole screen; nothing when the text shows none of them.
std::optional<MonitorGeometry> parse_xrandr_monitor(std::string_view xrandr_output);
// "-f x11grab -draw_mouse 1 -framerate R -video_size WxH -i DISPLAY+X,Y"; without a
// known geometry the whole X screen is captured.
std::vector<std::string> x11grab_input_args(const std::string& display, const std::optional<MonitorGeometry>& monitor,
                                            double fps);

// The full argument list: the input arguments, then encoding and segmenting.
std::vector<std::string> capture_args(const std::vector<std::string>& input_args, const EffectivePreset& preset,
                                      const std::string& output_pattern, std::uint32_t segment_seconds);

// A new capture id: the clock in epoch milliseconds, made unique within the process so
// that two captures started in the same millisecond never share segment files.
std::uint64_t next_capture_id();

// Starts FFmpeg on the source's input and waits until its first segment file exists.
// Blocks for up to about 10 seconds after the source is ready (a source may first wait
// for the desktop and its user); run it on a worker thread.
Result<ActiveRecording> start_recording(CaptureSource& source, const RecordingPresetInput& preset,
                                        const CaptureOptions& options = {});
// The same with the platform's own grab (`screen_capture_source`).
Result<ActiveRecording> start_recording(const RecordingPresetInput& preset, const CaptureOptions& options = {});

}  // namespace korvelle::recorder
