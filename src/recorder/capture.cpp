#include "capture.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <fcntl.h>

#include "../desktop_session.h"
#include "../session_store.h"
#include "../upload/text_util.h"
#include "recordings_folder.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;
using upload::is_valid_utf8;
using upload::lossy_utf8;

// --- Pure parts ----------------------------------------------------------------------------

EffectivePreset effective_preset(const RecordingPresetInput& preset) {
  EffectivePreset e;
  e.width = std::clamp<std::uint32_t>(preset.width, 640, 3840);
  e.height = std::clamp<std::uint32_t>(preset.height, 360, 2160);
  e.fps = std::clamp(preset.fps, 1.0 / 600.0, 30.0);
  e.crf = std::clamp<std::uint32_t>(preset.crf, 18, 40);
  e.gop = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(e.fps * 2.0)));
  return e;
}

std::string video_filter(const EffectivePreset& p) {
  char text[256];
  std::snprintf(text, sizeof text,
                "fps=%.6f,scale=%u:%u:force_original_aspect_ratio=decrease,pad=%u:%u:(ow-iw)/2:(oh-ih)/2,setsar=1", p.fps,
                p.width, p.height, p.width, p.height);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string parse_screen_device_index(std::string_view listing) {
  const auto text = lossy_utf8(listing);
  bool in_video = false;
  for (auto line : split_lines(text)) {
    const auto l = lower(line);
    if (contains(l, "avfoundation video devices")) {
      in_video = true;
      continue;
    }
    if (contains(l, "avfoundation audio devices")) break;
    if (!in_video || l.size() <= 2 || !contains(l, "screen")) continue;
    std::optional<std::string> index;
    for (std::size_t open = l.find('['); open != std::string::npos; open = l.find('[', open + 1)) {
      std::size_t end = open + 1;
      while (end < l.size() && std::isdigit(static_cast<unsigned char>(l[end]))) ++end;
      if (end > open + 1 && end < l.size() && l[end] == ']') index = l.substr(open + 1, end - open - 1);
    }
    if (index) return *index;
  }
  return "0";
}

std::vector<std::string> avfoundation_input_args(const std::string& device_index) {
  return {"-f", "avfoundation", "-capture_cursor", "1", "-i", device_index + ":none"};
}

namespace {

// A number matched by the patterns below; nothing when it does not fit the type.
template <typename T>
std::optional<T> matched_number(const std::ssub_match& match) {
  const std::string text = match.str();
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A size and position that X can have: sizes from 1 to 32767 pixels (X's own limit).
std::optional<MonitorGeometry> geometry_of(const std::smatch& m, bool with_position) {
  const auto w = matched_number<std::uint32_t>(m[1]);
  const auto h = matched_number<std::uint32_t>(m[2]);
  const auto x = with_position ? matched_number<std::int32_t>(m[3]) : std::optional<std::int32_t>(0);
  const auto y = with_position ? matched_number<std::int32_t>(m[4]) : std::optional<std::int32_t>(0);
  if (!w || !h || !x || !y || *w == 0 || *h == 0 || *w > 32767 || *h > 32767) return std::nullopt;
  return MonitorGeometry{*w, *h, *x, *y};
}

// xrandr's lines are short; a longer one is not xrandr's and is not searched (the
// pattern matcher recurses per character).
constexpr std::size_t kLongestXrandrLine = 1024;

}  // namespace

std::optional<MonitorGeometry> parse_xrandr_monitor(std::string_view xrandr_output) {
  static const std::regex geometry(R"((\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  static const std::regex screen(R"(^Screen \d+:.*current (\d+) x (\d+))");
  std::optional<MonitorGeometry> first_connected, whole_screen;
  for (auto line_view : split_lines(xrandr_output)) {
    if (line_view.size() > kLongestXrandrLine) continue;
    const std::string line(line_view);
    std::smatch m;
    if (!whole_screen && std::regex_search(line, m, screen)) {
      whole_screen = geometry_of(m, false);
      continue;
    }
    // Output lines start in the first column: "NAME connected [primary] WxH+X+Y ...".
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0]))) continue;
    auto connected = line.find(" connected");
    if (connected == std::string::npos) continue;
    auto rest = line.substr(connected + 10);
    if (!std::regex_search(rest, m, geometry) || m.position(0) > 10) continue;  // connected but switched off
    const auto g = geometry_of(m, true);
    if (!g) continue;
    if (rest.rfind(" primary", 0) == 0) return g;
    if (!first_connected) first_connected = g;
  }
  return first_connected ? first_connected : whole_screen;
}

std::vector<std::string> x11grab_input_args(const std::string& display, const std::optional<MonitorGeometry>& monitor,
                                            double fps) {
  // x11grab's own default is 30 frames a second; grabbing only as many as the filter
  // keeps spares the X server most of the copying.
  const auto rate = std::max(1.0, std::ceil(fps));
  std::vector<std::string> args = {"-f", "x11grab", "-draw_mouse", "1", "-framerate",
                                   std::to_string(static_cast<std::uint32_t>(rate))};
  if (!monitor) {
    args.insert(args.end(), {"-i", display});
    return args;
  }
  args.insert(args.end(), {"-video_size", std::to_string(monitor->width) + "x" + std::to_string(monitor->height), "-i",
                           display + "+" + std::to_string(monitor->x) + "," + std::to_string(monitor->y)});
  return args;
}

std::vector<std::string> capture_args(const std::vector<std::string>& input_args, const EffectivePreset& p,
                                      const std::string& output_pattern, std::uint32_t segment_seconds) {
  // "-n": FFmpeg never overwrites a file; each segment it creates is new, in the
  // private recordings folder.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-n"};
  args.insert(args.end(), input_args.begin(), input_args.end());
  const auto gop = std::to_string(p.gop);
  args.insert(args.end(), {"-vf", video_filter(p), "-c:v", "libx264", "-preset", "veryfast", "-crf",
                           std::to_string(p.crf), "-pix_fmt", "yuv420p", "-g", gop, "-keyint_min", gop, "-bf", "3",
                           "-an", "-f", "segment", "-segment_time", std::to_string(segment_seconds),
                           "-reset_timestamps", "1", "-segment_format", "matroska"});
  // The segment being written is on disk as it goes: Matroska closes a cluster at least
  // every 2 s, and each is written out at once rather than left in the segment's output
  // buffer. Without these a screen's segment stays empty on disk until it is cut (an
  // hour), and a crash or a killed FFmpeg loses all of it; with them, only the last
  // seconds the encoder and the open cluster hold.
  args.insert(args.end(), {"-segment_format_options", "flush_packets=1:cluster_time_limit=2000", output_pattern});
  return args;
}

std::uint64_t next_capture_id() {
  static std::atomic<std::uint64_t> last{0};
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const std::uint64_t now = since.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
  auto previous = last.load();
  std::uint64_t id;
  do {
    id = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, id));
  return id;
}

// --- Platform input ---------------------------------------------------------------------------

namespace {

#ifdef __APPLE__

constexpr const char* kNoFramesText =
    "No screen frames were captured — macOS is blocking screen recording.\nOpen System Settings → Privacy & Security → "
    "Screen Recording, enable Korvelle, then fully quit and reopen the app.";

class AvfoundationSource : public CaptureSource {
 public:
  Result<CaptureInput> open(const fs::path& ffmpeg, const EffectivePreset&) override {
    auto listing = run_to_end(ffmpeg, {"-f", "avfoundation", "-list_devices", "true", "-i", ""});
    if (!listing) return fail("Unable to list capture devices: " + listing.error());
    return CaptureInput{avfoundation_input_args(parse_screen_device_index(listing->stderr_bytes)), nullptr,
                        kNoFramesText};
  }
};

#else

constexpr std::chrono::milliseconds kXrandrTimeLimit{5000};

std::optional<MonitorGeometry> query_primary_monitor() {
  const char* path = std::getenv("PATH");
  auto xrandr = find_in_path("xrandr", path ? path : "");
  if (!xrandr) return std::nullopt;
  // --current: no re-probing of the outputs. A hung X server must not hold up the start:
  // without an answer in time the whole X screen is captured.
  auto out = run_to_end(*xrandr, {"--current"}, {}, kXrandrTimeLimit);
  if (!out || !out->status.success()) return std::nullopt;
  return parse_xrandr_monitor(out->stdout_bytes);
}

class X11GrabSource : public CaptureSource {
 public:
  Result<CaptureInput> open(const fs::path&, const EffectivePreset& preset) override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail("Screen recording needs an X11 display, but DISPLAY is not set.");
    // XWayland shows x11grab only the windows of X programs: a Wayland session goes
    // through the desktop portal instead.
    if (current_desktop_session() == DesktopSession::Wayland)
      return fail("Screen recording needs an X11 session; a Wayland session cannot be recorded.");
    // Without xrandr's answer the whole X screen is captured.
    return CaptureInput{x11grab_input_args(display, query_primary_monitor(), preset.fps), nullptr,
                        std::string("No screen frames were captured from the X11 display ") + display + "."};
  }
};

#endif

// A pipe for FFmpeg's frames: the reader is FFmpeg's descriptor 3, the writer the
// feed's. Room for a whole picture or more, so the feed writes without waking FFmpeg
// for every page.
Result<std::pair<UniqueFd, UniqueFd>> frame_pipe() {
  auto pipe = make_pipe();
#ifdef F_SETPIPE_SZ
  if (pipe) (void)::fcntl(pipe->second.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  return pipe;
}

}  // namespace

std::unique_ptr<CaptureSource> screen_capture_source() {
#ifdef __APPLE__
  return std::make_unique<AvfoundationSource>();
#else
  return std::make_unique<X11GrabSource>();
#endif
}

// --- Start ---------------------------------------------------------------------------------------

Result<ActiveRecording> start_recording(const RecordingPresetInput& input, const CaptureOptions& options) {
  return start_recording(*screen_capture_source(), input, options);
}

Result<ActiveRecording> start_recording(CaptureSource& source, const RecordingPresetInput& input,
                                        const CaptureOptions& options) {
  auto ffmpeg = resolve_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  const auto preset = effective_preset(input);
  auto capture_input = source.open(*ffmpeg, preset);
  if (!capture_input) return fail(capture_input.error());
  auto feed = capture_input->feed;
  // Whatever goes wrong from here, the source's feed (the desktop's cast) ends with it.
  auto give_up = [&feed](std::string text) -> Result<ActiveRecording> {
    if (feed) feed->end();
    return fail(std::move(text));
  };
  if (auto folder = prepare_recordings_folder(); !folder) return give_up(folder.error());

  const auto capture_id = next_capture_id();
  const auto pattern = segment_output_pattern(capture_id);
  if (!is_valid_utf8(pattern)) return give_up("Invalid segment output path");

  SpawnOptions spawn;
  spawn.pipe_stdin = true;
  spawn.pipe_stderr = true;
  // Should Korvelle die without stopping it, FFmpeg closes its segment and ends rather
  // than go on recording the screen on its own. FFmpeg finishes its file on the first
  // SIGTERM but abandons it on a second one, so exactly one is sent.
  spawn.signal_when_orphaned = SIGTERM;
  spawn.umask = kRecordingUmask;
  std::pair<UniqueFd, UniqueFd> frames;
  if (feed) {
    auto pipe = frame_pipe();
    if (!pipe) return give_up("Unable to start FFmpeg: " + pipe.error());
    frames = std::move(*pipe);
    spawn.fd3 = frames.first.get();
  }
  auto child = ChildProcess::spawn(*ffmpeg, capture_args(capture_input->args, preset, pattern, options.segment_seconds),
                                   spawn);
  if (!child) return give_up("Unable to start FFmpeg: " + child.error());
  frames.first.reset();
  if (feed) feed->start(std::move(frames.second));

  const auto first_segment = segment_mkv_path(capture_id, 0);
  const auto deadline = std::chrono::steady_clock::now() + options.first_frame_wait;
  for (;;) {
    auto state = child->try_wait();
    if (state && *state) {
      const auto err = trim(lossy_utf8(read_to_end(child->stderr_pipe().get())));
      remove_capture_segments(capture_id);
      return give_up("FFmpeg exited immediately (" + (*state)->to_string() + "). " + err);
    }
    std::error_code ec;
    if (fs::exists(first_segment, ec)) break;
    if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    force_stop_child(*child);
    wait_with_timeout(*child, 2000);
    remove_capture_segments(capture_id);
    return give_up(capture_input->no_frames_text);
  }

  auto tail = std::make_shared<StderrTail>();
  attach_stderr_tail(std::move(child->stderr_pipe()), tail);
  return ActiveRecording{capture_id, std::move(*child), tail, std::move(feed)};
}

}  // namespace korvelle::recorder
