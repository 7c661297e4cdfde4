#pragma once
// The picture of a PipeWire video stream (a Wayland desktop's screen cast) as raw
// frames of one fixed size on a pipe, for FFmpeg's rawvideo input.
//
// The desktop is asked for at most a little more than `fps` pictures a second and sends
// one only when the screen changes. The feed holds the newest and writes it at the next
// beat of `fps`, so each frame shows the screen as it was at most one interval before,
// and repeats the last one at least once a second while the screen is still; FFmpeg stamps each frame
// with the clock as it reads it, and its frame-rate filter fills the gaps, so a still
// screen still gives a steady rate.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "../result.h"
#include "process.h"

namespace korvelle::recorder {

struct FeedFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixel_format;  // FFmpeg's name for it: "bgr0", "rgba", ...
};

// The repeat interval while the screen is still.
inline constexpr std::chrono::milliseconds kStillFrameInterval{1000};

// "-f rawvideo -use_wallclock_as_timestamps 1 -pix_fmt P -video_size WxH -i /dev/fd/3":
// FFmpeg reads the feed's frames from its descriptor 3.
std::vector<std::string> rawvideo_input_args(const FeedFormat& format);

class PipeWireFeed {
 public:
  // Connects through `remote` (a PipeWire connection that sees the stream) to the
  // stream's `node` and waits up to `wait` for the picture's format.
  static Result<std::unique_ptr<PipeWireFeed>> open(UniqueFd remote, std::uint32_t node, double fps,
                                                    std::chrono::milliseconds wait);
  ~PipeWireFeed();
  PipeWireFeed(const PipeWireFeed&) = delete;
  PipeWireFeed& operator=(const PipeWireFeed&) = delete;

  const FeedFormat& format() const;
  // Starts writing frames to `out`, on the feed's own thread.
  void start(UniqueFd out);
  // Ends the feed: no more frames, the pipe closes (FFmpeg reads the end of its
  // input), the stream disconnects. Safe to call more than once and from any thread.
  void stop();
  // Ends the frames without waiting: the writer closes the pipe as soon as it can.
  // For the desktop's notice that the cast is over; any thread.
  void finish();

  struct State;

 private:
  explicit PipeWireFeed(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvelle::recorder
