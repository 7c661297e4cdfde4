// Cost of a recording: 60 s of the default preset on a private Xvfb display, with the
// CPU time of FFmpeg and of Korvelle's own process (the recorder's threads; no web
// engine) over the same stretch, and how long the start and stop commands take.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fake_app.h"
#include "recorder/recording_session.h"
#include "recorder_xvfb.h"
#include "recording_commands.h"
#include "state.h"
#include "temp_dir.h"
#include "upload/worker.h"

using namespace korvelle;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  // The one argument is the length of the measured stretch in seconds, 60 when it is absent.
  const int record_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  testing::Xvfb xvfb;
  testing::TempDir segments, data;
  // Set before the recording starts, since a child process takes its environment at the moment it
  // is spawned.
  testing::ScopedEnv tmpdir("TMPDIR", segments.path().c_str());
  auto app = std::make_shared<testing::FakeApp>();
  app->run_inline = true;
  // Kept here as well as in the app, so that the bench can look up the FFmpeg process id below.
  auto state = std::make_shared<RecordingState>();
  app->state().manage(state);
  app->state().manage(std::make_shared<AppUploadState>(
      AppUploadState{upload::UploadWorker::without_thread(), data.path(), std::make_shared<upload::ApiSession>()}));

  auto t = Clock::now();
  auto started = recorder::start_native_recording(app, recorder::StartRequest{});
  const double start_answer = seconds_since(t);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  // The block releases both locks as soon as the id is copied; otherwise they would stay held
  // through the sleep and the stop command.
  pid_t ffmpeg;
  {
    auto guard = state->lock();
    std::lock_guard lock(guard.session()->active->mutex);
    ffmpeg = guard.session()->active->recording.child.id();
  }

  // The clock starts before the first CPU readings and stops after the second ones, so the
  // readings fall inside `window`, which also takes in any oversleeping.
  const auto window_start = Clock::now();
  const double own0 = testing::cpu_seconds(0), ffmpeg0 = testing::cpu_seconds(ffmpeg),
               xvfb0 = testing::cpu_seconds(xvfb.pid());
  std::this_thread::sleep_for(std::chrono::seconds(record_seconds));
  // Read before the stop command, so the work of ending the recording is not counted.
  const double own1 = testing::cpu_seconds(0), ffmpeg1 = testing::cpu_seconds(ffmpeg),
               xvfb1 = testing::cpu_seconds(xvfb.pid());
  const double window = seconds_since(window_start);

  t = Clock::now();
  auto stopped = recorder::stop_native_recording(app);
  const double stop_answer = seconds_since(t);
  if (!stopped) {
    std::fprintf(stderr, "stop failed: %s\n", stopped.error().c_str());
    return 1;
  }

  // CPU seconds per second of wall time: 3 s of CPU over a 60 s window gives 0.05, a twentieth of
  // one core.
  const double ffmpeg_rate = (ffmpeg1 - ffmpeg0) / window;
  const double own_rate = (own1 - own0) / window;
  std::printf("recorded: %.1f s at 1280x720, 5 fps, crf 28 on a 1280x720 Xvfb screen\n", window);
  std::printf("start_native_recording answered after: %.3f s\n", start_answer);
  std::printf("stop_native_recording answered after: %.3f s (segments queued: %s)\n", stop_answer,
              (*stopped)["segmentsQueued"].dump().c_str());
  std::printf("X server cpu per second of recording: %.4f s\n", (xvfb1 - xvfb0) / window);
  std::printf("ffmpeg cpu per second of recording: %.4f s\n", ffmpeg_rate);
  std::printf("own cpu per second of recording: %.4f s\n", own_rate);
  // Prints 0 when FFmpeg used no measurable CPU time, which avoids a division by zero.
  std::printf("own cpu over ffmpeg cpu: %.4f\n", ffmpeg_rate > 0 ? own_rate / ffmpeg_rate : 0.0);
  return 0;
}
