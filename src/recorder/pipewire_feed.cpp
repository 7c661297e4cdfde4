#include "pipewire_feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#ifdef __linux__
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#endif

namespace korvelle::recorder {

std::vector<std::string> rawvideo_input_args(const FeedFormat& format) {
  // The pipe is named by its path, not "pipe:3": FFmpeg stops reading its standard
  // input (the "q" that ends a recording) when any input is a "pipe:".
  return {"-f",
          "rawvideo",
          "-use_wallclock_as_timestamps",
          "1",
          "-pix_fmt",
          format.pixel_format,
          "-video_size",
          std::to_string(format.width) + "x" + std::to_string(format.height),
          "-i",
          "/dev/fd/3"};
}

#ifdef __linux__

namespace {

using Clock = std::chrono::steady_clock;

// The 32-bit layouts a screen cast offers, with FFmpeg's names for them.
struct PixelLayout {
  spa_video_format format;
  const char* ffmpeg;
};
constexpr PixelLayout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, "bgr0"}, {SPA_VIDEO_FORMAT_BGRA, "bgra"}, {SPA_VIDEO_FORMAT_RGBx, "rgb0"},
    {SPA_VIDEO_FORMAT_RGBA, "rgba"}, {SPA_VIDEO_FORMAT_xRGB, "0rgb"}, {SPA_VIDEO_FORMAT_ARGB, "argb"},
    {SPA_VIDEO_FORMAT_xBGR, "0bgr"}, {SPA_VIDEO_FORMAT_ABGR, "abgr"},
};

const char* ffmpeg_name(spa_video_format format) {
  for (const auto& layout : kLayouts)
    if (layout.format == format) return layout.ffmpeg;
  return nullptr;
}

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireFeed::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};
  std::uint32_t node = 0;
  std::chrono::nanoseconds interval{};  // between two frames of the recording

  std::mutex mutex;
  std::condition_variable cv;
  FeedFormat format;       // set once, when the stream first agrees on one
  bool negotiated = false;
  std::string failure;     // why the stream could not start
  // The newest picture stays in its own buffer, kept from the desktop until a newer one
  // comes and the writer is done with it: it is written from there, never copied first.
  pw_buffer* held = nullptr;
  pw_buffer* in_use = nullptr;            // the one the writer reads now
  std::unordered_set<pw_buffer*> live;    // the stream's buffers (a renegotiation replaces them)
  bool fresh = false;                     // `held` is newer than what was last written
  Clock::time_point fresh_since{};        // when the first picture since then came
  bool have_picture = false;
  // The writer's beat: a frame every `interval` from `beat0` on (set at the first frame).
  // While pictures stream in, it follows them so that they come half-way between two
  // frames: a picture a little late or early still makes its frame.
  std::optional<Clock::time_point> beat0;
  Clock::time_point grid0{};  // the first frame: FFmpeg's slots count from it
  Clock::time_point last_arrival{};
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};

  UniqueFd out;
  std::thread writer;

  void end(const char* why) {
    if (!ended.exchange(true) && why) std::fprintf(stderr, "Screen cast: %s\n", why);
    std::lock_guard lock(mutex);
    if (!negotiated && failure.empty()) failure = why ? why : "the stream ended";
    cv.notify_all();
  }
};

namespace {

using State = PipeWireFeed::State;

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* s = static_cast<State*>(data);
  if (id == PW_ID_CORE) {
    std::fprintf(stderr, "Screen cast: PipeWire reported an error: %s (%s)\n", message ? message : "",
                 spa_strerror(res));
    s->end("the connection to PipeWire ended");
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

void on_global_remove(void* data, uint32_t id) {
  auto* s = static_cast<State*>(data);
  if (id == s->node) s->end("the desktop ended the screen cast");
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = on_global_remove;
  return e;
}();

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<State*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "Screen cast: the stream failed: %s\n", error ? error : "");
    s->end("the screen cast stream failed");
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    s->end("the screen cast stream disconnected");
  }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<State*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  const char* name = ffmpeg_name(info.format);
  {
    std::lock_guard lock(s->mutex);
    if (!s->negotiated) {
      if (!name || info.size.width == 0 || info.size.height == 0) {
        s->failure = "the screen cast offered no picture format Korvelle reads";
      } else {
        s->format = {info.size.width, info.size.height, name};
        s->negotiated = true;
      }
      s->cv.notify_all();
    }
  }
  // Shared memory only: the frames are read by the processor. At least three buffers:
  // one stays with Korvelle (the last picture), the desktop draws into the others.
  std::uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 3, 32), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(s->stream, params, 1);
}

// Whether a buffer carries a whole picture (not a pointer move alone, not a damaged one).
bool has_picture(const pw_buffer* b) {
  if (!b || !b->buffer || b->buffer->n_datas == 0) return false;
  const spa_data& d = b->buffer->datas[0];
  return d.data && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
}

void on_add_buffer(void* data, pw_buffer* buffer) {
  auto* s = static_cast<State*>(data);
  std::lock_guard lock(s->mutex);
  s->live.insert(buffer);
}

// The stream takes a buffer back (a renegotiation, the end): once the writer no longer
// reads from it, it is forgotten.
void on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* s = static_cast<State*>(data);
  std::unique_lock lock(s->mutex);
  s->cv.wait(lock, [&] { return s->in_use != buffer; });
  s->live.erase(buffer);
  if (s->held == buffer) {
    s->held = nullptr;
    s->have_picture = false;
    s->fresh = false;
  }
}

// A desktop sends its pictures at its own moments, about one per frame or a little more.
// A picture that comes just before the writer's beat would now and then come just after
// it, leaving one frame without a new picture and the next with two (one of them lost). So
// while pictures come one a frame or more, the beat moves, a little at a time, towards
// where they come half-way between two frames. FFmpeg, though, puts each frame in the slot
// of its rate nearest to when it read it, on a grid fixed by the first frame: a beat that
// crept half an interval off that grid would put two frames in one slot (one lost, the
// next slot filled by a repeat). So the beat moves no further than a quarter of an interval
// either side of the grid; the desktop, asked for a little more than the preset's rate,
// has a new picture in nearly every interval wherever the beat falls.
void follow_pictures(State& s, Clock::time_point now) {
  const bool streaming = now - s.last_arrival < s.interval * 3 / 2;
  s.last_arrival = now;
  if (!s.beat0 || !streaming) return;
  auto into = (now - *s.beat0) % s.interval;
  if (into < Clock::duration::zero()) into += s.interval;
  const auto late = into - s.interval / 2;  // after the middle: the beat moves later
  const auto step = std::chrono::duration_cast<Clock::duration>(s.interval / 10);
  const auto leeway = std::chrono::duration_cast<Clock::duration>(s.interval / 4);
  *s.beat0 = std::clamp<Clock::time_point>(*s.beat0 + std::clamp<Clock::duration>(late / 4, -step, step), s.grid0 - leeway,
                                           s.grid0 + leeway);
}

void on_process(void* data) {
  auto* s = static_cast<State*>(data);
  // Only the newest buffer counts; the ones before it go straight back.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
    if (newest) pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (!newest) return;
  pw_buffer* give_back = newest;
  if (has_picture(newest)) {
    std::lock_guard lock(s->mutex);
    if (s->negotiated) {
      const auto now = Clock::now();
      follow_pictures(*s, now);
      // Every picture replaces the held one, however soon it follows: the writer takes
      // whatever is newest at its next frame. The one it replaces goes back now, or
      // after the writer is done with it.
      give_back = s->held != s->in_use ? s->held : nullptr;
      s->held = newest;
      s->have_picture = true;
      // A writer that already waits for its next frame need not wake for this one.
      if (!s->fresh) {
        s->fresh = true;
        s->fresh_since = now;
        s->cv.notify_all();
      }
    }
  }
  if (give_back) pw_stream_queue_buffer(s->stream, give_back);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.add_buffer = on_add_buffer;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

void write_until_end(State* s);

// The writer: at the frames of the preset's rate (a fixed beat from the first frame on),
// the newest picture if one came since the last frame, and the last one again after
// `kStillFrameInterval` without a new one.
void write_frames(State* s) {
  ::pthread_setname_np(::pthread_self(), "korvelle-feed");
  write_until_end(s);
  // FFmpeg reads the end of its input and finishes its segment.
  s->out.reset();
}

// Writes one picture of the agreed size from its buffer: in one piece when its rows lie
// end to end, else row by row through `scratch`, cut or padded to the agreed size (the
// screen's resolution changed).
std::optional<std::string> write_picture(State& s, const pw_buffer* b, std::vector<std::uint8_t>& scratch) {
  const spa_data& d = b->buffer->datas[0];
  const std::size_t row = static_cast<std::size_t>(s.format.width) * 4;
  const std::size_t height = s.format.height;
  const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : row;
  const auto* source = static_cast<const std::uint8_t*>(d.data) + std::min(d.chunk->offset, d.maxsize);
  const std::size_t available = std::min<std::size_t>(d.chunk->size, d.maxsize - std::min(d.maxsize, d.chunk->offset));
  if (stride == row && available >= row * height)
    return write_all(s.out.get(), std::string_view(reinterpret_cast<const char*>(source), row * height));
  scratch.assign(row * height, 0);
  const std::size_t rows = std::min(height, available / stride);
  const std::size_t bytes = std::min(row, stride);
  for (std::size_t y = 0; y < rows; ++y) std::memcpy(&scratch[y * row], source + y * stride, bytes);
  return write_all(s.out.get(), std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()));
}

void write_until_end(State* s) {
  std::vector<std::uint8_t> scratch;
  // FFmpeg stamps each frame as it reads it and keeps one for each frame interval of the
  // preset, counted from the first frame: frames written on the beat land one in each of
  // its slots, never two in one (which would drop one and repeat the other).
  Clock::time_point last_beat{};
  // The first beat at or after `t`, and not within half an interval of the last frame.
  const auto beat_from = [&](Clock::time_point t) {
    t = std::max(t, last_beat + s->interval / 2);
    const auto beats = (t - *s->beat0 + s->interval - Clock::duration(1)) / s->interval;
    return *s->beat0 + beats * s->interval;
  };
  for (;;) {
    pw_buffer* picture;
    bool first;
    Clock::time_point beat;
    {
      std::unique_lock lock(s->mutex);
      for (;;) {
        if (s->stopping || s->ended) return;
        const auto now = Clock::now();
        if (!s->have_picture) {
          s->cv.wait(lock);
          continue;
        }
        first = !s->beat0;
        if (first) break;
        beat = beat_from(s->fresh ? s->fresh_since : last_beat + kStillFrameInterval);
        if (now >= beat) break;
        // A new picture before a still screen's repeat brings the next frame forward.
        if (s->fresh)
          s->cv.wait_until(lock, beat, [&] { return s->stopping || s->ended || !s->have_picture; });
        else
          s->cv.wait_until(lock, beat, [&] { return s->stopping || s->ended || s->fresh || !s->have_picture; });
      }
      picture = s->held;
      s->in_use = picture;
      s->fresh = false;
    }
    const auto failed = write_picture(*s, picture, scratch);
    if (first) {
      // The beat counts from when FFmpeg had the first frame (it may read it late, as it
      // starts).
      std::lock_guard lock(s->mutex);
      beat = s->grid0 = *(s->beat0 = Clock::now());
    }
    last_beat = beat;
    {
      std::lock_guard lock(s->mutex);
      s->in_use = nullptr;
      s->cv.notify_all();
    }
    // A picture replaced while it was written goes back to the desktop now.
    pw_thread_loop_lock(s->loop);
    bool give_back;
    {
      std::lock_guard lock(s->mutex);
      give_back = picture != s->held && s->live.count(picture) > 0;
    }
    if (give_back) pw_stream_queue_buffer(s->stream, picture);
    pw_thread_loop_unlock(s->loop);
    if (failed) {
      // FFmpeg stopped reading: it has ended or is ending.
      s->end(nullptr);
      return;
    }
  }
}

}  // namespace

PipeWireFeed::PipeWireFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireFeed::~PipeWireFeed() {
  stop();
  if (state_->loop) pw_thread_loop_stop(state_->loop);
  if (state_->stream) pw_stream_destroy(state_->stream);
  if (state_->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(state_->registry));
  if (state_->core) pw_core_disconnect(state_->core);
  if (state_->context) pw_context_destroy(state_->context);
  if (state_->loop) pw_thread_loop_destroy(state_->loop);
}

Result<std::unique_ptr<PipeWireFeed>> PipeWireFeed::open(UniqueFd remote, std::uint32_t node, double fps,
                                                          std::chrono::milliseconds wait) {
  init_pipewire_once();
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->node = node;
  const double rate = std::max(1.0, fps);
  s->interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  std::unique_ptr<PipeWireFeed> feed(new PipeWireFeed(std::move(state)));

  s->loop = pw_thread_loop_new("korvelle-cast", nullptr);
  if (!s->loop) return fail("The screen cast could not be read: PipeWire could not be set up.");
  s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
  if (!s->context) return fail("The screen cast could not be read: PipeWire could not be set up.");
  if (pw_thread_loop_start(s->loop) < 0) return fail("The screen cast could not be read: PipeWire could not be set up.");

  pw_thread_loop_lock(s->loop);
  // The connection is the stream's from here on: PipeWire closes it.
  s->core = pw_context_connect_fd(s->context, remote.release(), nullptr, 0);
  if (!s->core) {
    pw_thread_loop_unlock(s->loop);
    return fail("The screen cast could not be read: the connection to PipeWire failed.");
  }
  pw_core_add_listener(s->core, &s->core_listener, &kCoreEvents, s);
  s->registry = pw_core_get_registry(s->core, PW_VERSION_REGISTRY, 0);
  if (s->registry) pw_registry_add_listener(s->registry, &s->registry_listener, &kRegistryEvents, s);

  s->stream = pw_stream_new(s->core, "Korvelle screen recording",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s->stream) {
    pw_thread_loop_unlock(s->loop);
    return fail("The screen cast could not be read: the stream could not be made.");
  }
  pw_stream_add_listener(s->stream, &s->stream_listener, &kStreamEvents, s);

  // The desktop is asked for at most a little more than the preset's rate (a fixed
  // maxFramerate, which it then keeps to; GNOME still sends the last change of a burst, a
  // moment later). Held to exactly the preset's rate, a desktop sends a picture no sooner
  // than one interval after the last, and on average a little later (its timer, its next
  // repaint): fewer pictures than frames, so now and then a frame finds no new one and
  // repeats the last while the screen keeps changing. A twentieth over it leaves that slack
  // for about as much more work in the desktop. Should it offer no such rate, any rate it
  // likes: the feed keeps only the newest picture.
  std::uint8_t buffer[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const auto whole = static_cast<std::uint32_t>(rate + 0.999);
  const auto video_format = [&](bool fixed_rate) {
    spa_rectangle default_size = SPA_RECTANGLE(1920, 1080), min_size = SPA_RECTANGLE(1, 1),
                  max_size = SPA_RECTANGLE(16384, 16384);
    spa_fraction no_rate = SPA_FRACTION(0, 1), cast_rate = SPA_FRACTION(whole * 21, 20), max_rate = SPA_FRACTION(360, 1);
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&no_rate, &no_rate, &max_rate), 0);
    if (fixed_rate)
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&cast_rate), 0);
    else
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                          SPA_POD_CHOICE_RANGE_Fraction(&cast_rate, &no_rate, &max_rate), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  };
  const spa_pod* params[2];
  params[0] = video_format(true);
  params[1] = video_format(false);
  const int connected = pw_stream_connect(
      s->stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT),
      params, 2);
  pw_thread_loop_unlock(s->loop);
  if (connected < 0) return fail("The screen cast could not be read: the stream did not connect.");

  std::unique_lock lock(s->mutex);
  if (!s->cv.wait_for(lock, wait, [&] { return s->negotiated || !s->failure.empty(); }))
    return fail("The screen cast sent no picture.");
  if (!s->negotiated) return fail("The screen cast could not be read: " + s->failure + ".");
  return feed;
}

const FeedFormat& PipeWireFeed::format() const { return state_->format; }

void PipeWireFeed::start(UniqueFd out) {
  state_->out = std::move(out);
  state_->writer = std::thread(write_frames, state_.get());
}

void PipeWireFeed::stop() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mutex);
    s->stopping = true;
    s->cv.notify_all();
  }
  if (s->writer.joinable() && s->writer.get_id() != std::this_thread::get_id()) s->writer.join();
  s->out.reset();
  if (s->loop && s->stream) {
    pw_thread_loop_lock(s->loop);
    pw_stream_disconnect(s->stream);
    pw_thread_loop_unlock(s->loop);
  }
}

void PipeWireFeed::finish() { state_->end("the desktop ended the screen sharing"); }

#endif  // __linux__

}  // namespace korvelle::recorder
