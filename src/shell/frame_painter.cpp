#include "frame_painter.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../recording_indicator/frame_look.h"
#include "frame_pixels.h"
#include "reduced_motion.h"

namespace korvelle::shell::frame_painter {

namespace {

namespace look = recording_indicator::look;

QColor green(double alpha) { return QColor(look::kGreen.r, look::kGreen.g, look::kGreen.b, qRound(alpha * 255)); }

// Fills `area` a few rows at a time. The raster engine hands a fill of more than about a
// hundred rows to its thread pool in pieces and waits for them; for the frame's thin
// strips that costs more in thread wake-ups, twice a second on every display, than the
// painting itself. The brush is placed in window coordinates, so the pixels are the same.
void fill(QPainter& p, const QRect& area, const QBrush& brush) {
  constexpr int kRows = 64;
  for (int top = area.top(); top <= area.bottom(); top += kRows)
    p.fillRect(QRect(area.left(), top, area.width(), std::min(kRows, area.bottom() + 1 - top)), brush);
}

// The band `width` pixels wide along the inside of `r`.
QRegion edge(const QRect& r, int width) {
  const QRect middle = r.adjusted(width, width, -width, -width);
  return middle.isValid() ? QRegion(r).subtracted(QRegion(middle)) : QRegion(r);
}

// Fills the ring `width` pixels wide along the inside of `r` without overlapping itself.
void fill_ring(QPainter& p, const QRect& r, int width, const QColor& colour) {
  for (const QRect& part : edge(r, width)) fill(p, part, colour);
}

// The glow: strongest at the edge, fading out `kGlowPx` pixels in (the inset shadow of
// a blur that long: half its colour at the edge).
void fill_glow(QPainter& p, const QRect& r) {
  const int g = look::kGlowPx;
  auto strip = [&](const QRect& area, QPointF from, QPointF to) {
    QLinearGradient fade(from, to);
    fade.setColorAt(0.0, green(look::kGlowAlpha * 0.5));
    fade.setColorAt(0.25, green(look::kGlowAlpha * 0.31));
    fade.setColorAt(0.5, green(look::kGlowAlpha * 0.16));
    fade.setColorAt(0.75, green(look::kGlowAlpha * 0.07));
    fade.setColorAt(1.0, green(0));
    fill(p, area, fade);
  };
  strip(QRect(r.left(), r.top(), r.width(), g), r.topLeft(), r.topLeft() + QPointF(0, g));
  strip(QRect(r.left(), r.bottom() + 1 - g, r.width(), g), QPointF(r.left(), r.bottom() + 1), QPointF(r.left(), r.bottom() + 1 - g));
  strip(QRect(r.left(), r.top(), g, r.height()), r.topLeft(), r.topLeft() + QPointF(g, 0));
  strip(QRect(r.right() + 1 - g, r.top(), g, r.height()), QPointF(r.right() + 1, r.top()), QPointF(r.right() + 1 - g, r.top()));
}

// The whole frame over `r` at `opacity`; the painter clips it to its own device.
void paint_frame(QPainter& p, const QRect& r, double opacity) {
  p.setOpacity(opacity);
  fill_glow(p, r);
  fill_ring(p, r, look::kBandPx, green(look::kBandAlpha));
  fill_ring(p, r, look::kLinePx, green(look::kLineAlpha));
}

class FramePainter : public QWidget {
 public:
  explicit FramePainter(QWidget* parent)
      : QWidget(parent), copies_(frame_pixels::make(this, [this](QPainter& p, double opacity) { paint_frame(p, rect(), opacity); })) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    pulse_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&pulse_, &QTimer::timeout, this, [this] { step(); });
    reduced_motion::watch(this, [this] {
      if (isVisible()) pulse();
    });
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // While the server plays the pulse, the level it shows now.
    if (playing_) opacity_ = look::pulse_opacity(std::chrono::milliseconds(since_.elapsed()));
    QPainter p(this);
    p.setClipRegion(event->region());
    paint_frame(p, rect(), opacity_);
    stale_ = playing_;
  }

  void showEvent(QShowEvent*) override {
    if (QWindow* w = window()->windowHandle(); w && w != watched_) {
      w->installEventFilter(this);
      watched_ = w;
    }
    reduced_motion::ask();  // a desktop that changed its mind unheard is asked again
    pulse();
  }

  // Steps put on the screen by the server's copies leave the window's own pixels behind:
  // what the window system shows of them again (an exposure) is painted anew first. A
  // window cut down to its edge or no longer so (a compositing manager came or went)
  // is exposed too, and so is a native window Qt made anew: a play over the edge or the
  // window it had starts over.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != watched_ || event->type() != QEvent::Expose) return false;
    if (playing_ && (changing() != played_ || window()->internalWinId() != played_on_))
      pulse();
    else if (stale_)
      update();
    return false;
  }

  void hideEvent(QHideEvent*) override { rest(); }

 private:
  // Starts the pulse from full opacity: played by the display server where it can time
  // the steps, else stepped here. Where the desktop asks for less motion, the frame
  // stands still at full opacity and no timer runs.
  void pulse() {
    const double was = opacity_;
    rest();
    since_.start();
    opacity_ = look::pulse_opacity({});
    if (!reduced_motion::wanted()) {
      const QRegion changed = changing();
      const std::vector<double> levels(look::kPulseSteps.begin(), look::kPulseSteps.end());
      if (playable_ && copies_ && copies_->play(changed, levels, look::kPulseStep, [this] { unplayable(); })) {
        playing_ = true;
        played_ = changed;
        played_on_ = window()->internalWinId();
      } else {
        pulse_.start(look::kPulseStep);
      }
    }
    if (opacity_ != was || stale_) update();
    stale_ = stale_ || playing_;
  }

  void rest() {
    pulse_.stop();
    if (copies_) copies_->stop();
    playing_ = false;
  }

  // The server stopped playing the pulse (its connection broke): stepped here from now on.
  void unplayable() {
    playable_ = false;
    if (isVisible()) pulse();
  }

  // What a step changes: the middle holds nothing to repaint, and a window cut down to
  // its edge band (no compositing manager) shows nothing of the glow beyond it either.
  QRegion changing() const { return edge(rect(), window()->mask().isEmpty() ? look::kGlowPx : look::kBandPx); }

  void step() {
    // The timer fires at the steps' boundaries, give or take the event loop's slack:
    // read the step half a step on, so an early or a late tick both land on the step
    // that begins there and none is skipped.
    const double next = look::pulse_opacity(std::chrono::milliseconds(since_.elapsed()) + look::kPulseStep / 2);
    if (next == opacity_) return;
    opacity_ = next;
    const QRegion changed = changing();
    if (copies_ && copies_->show(changed, opacity_))
      stale_ = true;
    else
      update(changed);
  }

  std::unique_ptr<frame_pixels::Copies> copies_;
  QWindow* watched_ = nullptr;
  // The window's own pixels lag behind what the copies put on the screen.
  bool stale_ = false;
  // The server plays the pulse, over this edge; false once it could not go on.
  bool playing_ = false;
  QRegion played_;
  WId played_on_ = 0;
  bool playable_ = true;
  QTimer pulse_;
  QElapsedTimer since_;
  double opacity_ = look::pulse_opacity({});
};

}  // namespace

QWidget* make(QWidget* window) { return new FramePainter(window); }

}  // namespace korvelle::shell::frame_painter
