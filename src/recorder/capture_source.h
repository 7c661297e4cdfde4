#pragma once
// Where a recording's picture comes from. Each way of grabbing the screen is a source
// of its own (x11grab, the desktop portal's screen cast, avfoundation); the encoding
// and segmenting FFmpeg does after the input are the same for all of them.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../result.h"
#include "process.h"

namespace korvelle::recorder {

struct EffectivePreset;

// What a source keeps running beside FFmpeg (a reader of the desktop's stream), ended
// once FFmpeg has ended.
class CaptureFeed {
 public:
  virtual ~CaptureFeed() = default;
  // Starts passing frames into the pipe FFmpeg reads as its descriptor 3.
  virtual void start(UniqueFd frames) = 0;
  // Stops the frames and lets go of what the source holds (the desktop's cast). Safe to
  // call more than once.
  virtual void end() = 0;
};

struct CaptureInput {
  std::vector<std::string> args;       // FFmpeg's input arguments
  std::shared_ptr<CaptureFeed> feed;   // set when the frames come through a pipe
  std::string no_frames_text;          // the start's error when no frame comes
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Prepares the input; may wait for the desktop (and its user). Runs on a worker thread.
  virtual Result<CaptureInput> open(const std::filesystem::path& ffmpeg, const EffectivePreset& preset) = 0;
};

// The platform's own grab: avfoundation on macOS, x11grab on Linux.
std::unique_ptr<CaptureSource> screen_capture_source();

}  // namespace korvelle::recorder
