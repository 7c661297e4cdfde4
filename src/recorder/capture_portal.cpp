#include "capture_portal.h"

#include <cstdio>
#include <mutex>

#include "../fs_util.h"
#include "../state.h"
#include "capture.h"
#include "pipewire_feed.h"

namespace korvelle::recorder {

namespace fs = std::filesystem;

namespace {

// How long the cast may take to send its picture's format once granted.
constexpr std::chrono::milliseconds kFormatWait{5000};

// Tokens are short printable words (a UUID on the common desktops); anything else in
// the file is not one the portal gave.
bool is_token(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// What the desktop's notice that the cast ended reaches: the feed, once there is one.
struct CastEnd {
  std::mutex mutex;
  bool ended = false;
  PipeWireFeed* feed = nullptr;

  void tell() {
    std::lock_guard lock(mutex);
    ended = true;
    if (feed) feed->finish();
  }
  // False when the cast ended before the feed was there.
  bool attach(PipeWireFeed* f) {
    std::lock_guard lock(mutex);
    feed = f;
    return !ended;
  }
  void detach() {
    std::lock_guard lock(mutex);
    feed = nullptr;
  }
};

class PortalFeed : public CaptureFeed {
 public:
  PortalFeed(AppPtr app, std::string session, std::unique_ptr<PipeWireFeed> feed, std::shared_ptr<CastEnd> cast_end)
      : app_(std::move(app)), session_(std::move(session)), feed_(std::move(feed)), cast_end_(std::move(cast_end)) {}
  ~PortalFeed() override { end(); }

  void start(UniqueFd frames) override { feed_->start(std::move(frames)); }
  void end() override {
    std::call_once(ended_, [this] {
      cast_end_->detach();
      feed_->stop();
      app_->close_screen_cast(session_);
    });
  }

 private:
  AppPtr app_;
  std::string session_;
  std::unique_ptr<PipeWireFeed> feed_;
  std::shared_ptr<CastEnd> cast_end_;
  std::once_flag ended_;
};

class PortalSource : public CaptureSource {
 public:
  PortalSource(AppPtr app, fs::path data_dir) : app_(std::move(app)), data_dir_(std::move(data_dir)) {}

  Result<CaptureInput> open(const fs::path&, const EffectivePreset& preset) override {
    auto cast_end = std::make_shared<CastEnd>();
    ScreenCastRequest request;
    request.restore_token = load_restore_token(data_dir_);
    request.on_closed = [cast_end] { cast_end->tell(); };
    // A quit while the user still chooses does not wait for the choice.
    request.abandoned = [] { return QUITTING.load(); };
    auto grant = app_->open_screen_cast(request);
    if (!grant) return fail(grant.error());
    // Each grant's token replaces the last; a desktop that gives none forgets it.
    save_restore_token(data_dir_, grant->restore_token);
    const std::string session = grant->session;

    auto feed = PipeWireFeed::open(std::move(grant->pipewire), grant->node_id, preset.fps, kFormatWait);
    if (!feed) {
      app_->close_screen_cast(session);
      return fail(feed.error());
    }
    PipeWireFeed* reader = feed->get();
    auto portal_feed = std::make_shared<PortalFeed>(app_, session, std::move(*feed), cast_end);
    if (!cast_end->attach(reader)) {
      portal_feed->end();
      return fail(kNoCastFramesText);
    }
    CaptureInput input;
    input.args = rawvideo_input_args(reader->format());
    input.feed = std::move(portal_feed);
    input.no_frames_text = kNoCastFramesText;
    return input;
  }

 private:
  AppPtr app_;
  fs::path data_dir_;
};

}  // namespace

fs::path restore_token_path(const fs::path& data_dir) { return data_dir / "screen-cast-token"; }

std::optional<std::string> load_restore_token(const fs::path& data_dir) {
  const auto path = restore_token_path(data_dir);
  if (!is_own_single_file(path)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (!is_token(*text)) return std::nullopt;
  return text;
}

void save_restore_token(const fs::path& data_dir, const std::optional<std::string>& token) {
  const auto path = restore_token_path(data_dir);
  if (!token || !is_token(*token)) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  if (auto err = write_file_atomic(path, *token + "\n", 0600))
    std::fprintf(stderr, "The screen-sharing token could not be kept: %s\n", err->c_str());
}

std::unique_ptr<CaptureSource> portal_capture_source(AppPtr app, fs::path data_dir) {
  return std::make_unique<PortalSource>(std::move(app), std::move(data_dir));
}

}  // namespace korvelle::recorder
