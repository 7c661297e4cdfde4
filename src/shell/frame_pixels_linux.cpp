// X11: a level's copy is one pixmap per rectangle of the edge, painted once with the
// frame's own painting and put on the window with XCopyArea (no exposure events asked
// for, so nothing comes back). A play goes through a connection of its own to the
// server: each step there waits (the SYNC extension's Await) for the server's clock,
// SERVERTIME, to reach the step's time and then copies the level's pixmaps; the server
// holds that connection's requests until then, and Qt's own connection goes on as ever.
// Dropping the connection drops whatever steps it still held. Other platforms of this
// system (Wayland) keep none.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QSysInfo>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/sync.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame_pixels.h"

namespace korvelle::shell::frame_pixels {

namespace {

class X11Copies final : public Copies {
 public:
  X11Copies(QWidget* frame, Paint paint, Display* d) : frame_(frame), paint_(std::move(paint)), d_(d) {
    refill_.setSingleShot(true);
    refill_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&refill_, &QTimer::timeout, [this] { refill(); });
  }
  ~X11Copies() override { drop(); }

  bool show(const QRegion& edge, double opacity) override {
    stop();
    const Level* level = ready(edge) ? level_of(opacity) : nullptr;
    if (!level) return false;
    for (const auto& [area, pixmap] : level->parts)
      XCopyArea(d_, pixmap, target_, gc_, 0, 0, area.width(), area.height(), area.x() + at_.x(), area.y() + at_.y());
    XFlush(d_);
    return true;
  }

  bool play(const QRegion& edge, const std::vector<double>& levels, std::chrono::milliseconds step,
            std::function<void()> failed) override {
    stop();
    if (levels.empty() || step.count() <= 0 || !ready(edge)) return false;
    steps_.clear();
    for (double opacity : levels) {
      const Level* level = level_of(opacity);
      if (!level) return false;
      steps_.push_back(static_cast<std::size_t>(level - levels_.data()));
    }
    XFlush(d_);  // the pixmaps are there before the other connection names them
    if (!connect_clock()) return false;
    step_ = step;
    failed_ = std::move(failed);
    queued_ = 0;
    refill();
    return clock_ != nullptr;
  }

  void stop() override {
    refill_.stop();
    if (clock_) xcb_disconnect(clock_);
    clock_ = nullptr;
  }

 private:
  struct Level {
    double opacity;
    std::vector<std::pair<QRect, Pixmap>> parts;
  };

  // The steps handed to the server at once (about 20 s of the pulse), and how many of
  // them are still to come when the next are handed over.
  static constexpr int kBatch = 36;
  static constexpr int kAhead = 8;

  // Takes the window as it is now, dropping copies made for another window, size or edge.
  bool ready(const QRegion& edge) {
    QWidget* window = frame_->window();
    // Copies are kept in the server's pixels: a scaled window paints more of them than
    // its logical size says, and repaints.
    if (!window->isVisible() || !window->internalWinId() || frame_->devicePixelRatioF() != 1.0) return false;
    const Window target = static_cast<Window>(window->internalWinId());
    at_ = frame_->mapTo(window, QPoint(0, 0));
    if (target != target_ || edge != edge_ || frame_->size() != size_) {
      drop();
      if (!start(target)) return false;
      edge_ = edge;
      size_ = frame_->size();
    }
    return true;
  }

  const Level* level_of(double opacity) {
    const Level* level = find(opacity);
    return level ? level : make_level(opacity);
  }

  // The play's own connection, with the server's clock and a GC for the window.
  bool connect_clock() {
    xcb_connection_t* c = xcb_connect(DisplayString(d_), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_query_extension_reply_t* sync = xcb_get_extension_data(c, &xcb_sync_id);
    bool ok = sync && sync->present;
    if (ok) std::free(xcb_sync_initialize_reply(c, xcb_sync_initialize(c, XCB_SYNC_MAJOR_VERSION, XCB_SYNC_MINOR_VERSION), nullptr));
    clock_counter_ = 0;
    if (ok) {
      // Read by hand: each entry is a counter, its resolution, the name's length and the
      // name, padded to four bytes (XCB's iterator over them misreads the padding).
      if (xcb_sync_list_system_counters_reply_t* list = xcb_sync_list_system_counters_reply(c, xcb_sync_list_system_counters(c), nullptr)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(list + 1);
        const auto* end = reinterpret_cast<const std::uint8_t*>(list) + 32 + std::size_t{list->length} * 4;
        for (std::uint32_t i = 0; i < list->counters_len && p + 14 <= end; ++i) {
          std::uint32_t id = 0;
          std::uint16_t length = 0;
          std::memcpy(&id, p, 4);
          std::memcpy(&length, p + 12, 2);
          if (p + 14 + length > end) break;
          if (length == 10 && std::memcmp(p + 14, "SERVERTIME", 10) == 0) clock_counter_ = id;
          p += (14 + length + 3) & ~3u;
        }
        std::free(list);
      }
    }
    xcb_sync_query_counter_reply_t* now = ok && clock_counter_ ? xcb_sync_query_counter_reply(c, xcb_sync_query_counter(c, clock_counter_), nullptr) : nullptr;
    if (!now) {
      xcb_disconnect(c);
      return false;
    }
    start_ = (std::int64_t{now->counter_value.hi} << 32) | now->counter_value.lo;
    started_.start();
    std::free(now);
    clock_gc_ = xcb_generate_id(c);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(c, clock_gc_, static_cast<xcb_drawable_t>(target_), XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    clock_ = c;
    return true;
  }

  // Hands the server the next steps, and comes back before it runs out of them.
  void refill() {
    if (!clock_) return;
    // Nothing is read from this connection but the errors of requests that failed (a
    // window gone before its steps); they are let go.
    while (xcb_generic_event_t* e = xcb_poll_for_event(clock_)) std::free(e);
    if (xcb_connection_has_error(clock_)) {
      stop();
      if (failed_) failed_();
      return;
    }
    const std::int64_t step = step_.count();
    for (int i = 0; i < kBatch; ++i) {
      const std::int64_t n = ++queued_;
      const std::int64_t due = start_ + n * step;
      xcb_sync_waitcondition_t wait{};
      wait.trigger.counter = clock_counter_;
      wait.trigger.wait_type = XCB_SYNC_VALUETYPE_ABSOLUTE;
      wait.trigger.wait_value.hi = static_cast<std::int32_t>(due >> 32);
      wait.trigger.wait_value.lo = static_cast<std::uint32_t>(due);
      wait.trigger.test_type = XCB_SYNC_TESTTYPE_POSITIVE_COMPARISON;
      xcb_sync_await(clock_, 1, &wait);
      for (const auto& [area, pixmap] : levels_[steps_[n % steps_.size()]].parts)
        xcb_copy_area(clock_, static_cast<xcb_drawable_t>(pixmap), static_cast<xcb_drawable_t>(target_), clock_gc_, 0, 0,
                      static_cast<std::int16_t>(area.x() + at_.x()), static_cast<std::int16_t>(area.y() + at_.y()),
                      static_cast<std::uint16_t>(area.width()), static_cast<std::uint16_t>(area.height()));
    }
    xcb_flush(clock_);
    const std::int64_t next = (queued_ - kAhead) * step - started_.elapsed();
    refill_.start(static_cast<int>(std::max<std::int64_t>(next, 0)));
  }

  // Takes the window's depth and visual; only the usual 24- and 32-bit true colour
  // layouts, in which a premultiplied ARGB pixel is the server's own.
  bool start(Window target) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, target, &a) || !a.visual) return false;
    if ((a.depth != 24 && a.depth != 32) || a.visual->red_mask != 0xFF0000 || a.visual->green_mask != 0xFF00 || a.visual->blue_mask != 0xFF)
      return false;
    XGCValues values{};
    values.graphics_exposures = False;
    gc_ = XCreateGC(d_, target, GCGraphicsExposures, &values);
    if (!gc_) return false;
    target_ = target;
    depth_ = a.depth;
    visual_ = a.visual;
    return true;
  }

  const Level* find(double opacity) const {
    for (const Level& l : levels_)
      if (l.opacity == opacity) return &l;
    return nullptr;
  }

  const Level* make_level(double opacity) {
    Level level{opacity, {}};
    for (const QRect& area : edge_) {
      QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      {
        QPainter p(&image);
        p.translate(-area.topLeft());
        paint_(p, opacity);
      }
      const Pixmap pixmap = XCreatePixmap(d_, target_, area.width(), area.height(), depth_);
      XImage* x = XCreateImage(d_, visual_, depth_, ZPixmap, 0, reinterpret_cast<char*>(image.bits()), area.width(), area.height(), 32,
                               static_cast<int>(image.bytesPerLine()));
      if (!x) {
        XFreePixmap(d_, pixmap);
        for (const auto& part : level.parts) XFreePixmap(d_, part.second);
        return nullptr;
      }
      // The image's words in this machine's order; Xlib reorders them for the server.
      x->byte_order = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? LSBFirst : MSBFirst;
      XPutImage(d_, pixmap, gc_, x, 0, 0, 0, 0, area.width(), area.height());
      x->data = nullptr;  // the image's own
      XDestroyImage(x);
      level.parts.emplace_back(area, pixmap);
    }
    levels_.push_back(std::move(level));
    return &levels_.back();
  }

  void drop() {
    stop();
    for (const Level& l : levels_)
      for (const auto& part : l.parts) XFreePixmap(d_, part.second);
    levels_.clear();
    if (gc_) XFreeGC(d_, gc_);
    gc_ = nullptr;
    target_ = 0;
    edge_ = QRegion();
  }

  QWidget* frame_;
  Paint paint_;
  Display* d_;
  Window target_ = 0;
  int depth_ = 0;
  Visual* visual_ = nullptr;
  GC gc_ = nullptr;
  QRegion edge_;
  QSize size_;
  QPoint at_;
  std::vector<Level> levels_;

  // The play: its connection, the server's clock and the clock's value at its start.
  xcb_connection_t* clock_ = nullptr;
  std::uint32_t clock_counter_ = 0;
  xcb_gcontext_t clock_gc_ = 0;
  std::int64_t start_ = 0;
  QElapsedTimer started_;
  std::chrono::milliseconds step_{};
  std::vector<std::size_t> steps_;  // each step's level, an index into levels_
  std::int64_t queued_ = 0;
  std::function<void()> failed_;
  QTimer refill_;
};

}  // namespace

std::unique_ptr<Copies> make(QWidget* frame, Paint paint) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!frame || !x11 || !x11->display()) return nullptr;
  return std::make_unique<X11Copies>(frame, std::move(paint), x11->display());
}

}  // namespace korvelle::shell::frame_pixels
