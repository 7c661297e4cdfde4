// X11: a level's copy is one pixmap per rectangle of the edge, painted once with the
// frame's own painting and put on the window with XCopyArea (no exposure events asked
// for, so nothing comes back). Other platforms of this system (Wayland) keep none.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QSysInfo>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "frame_pixels.h"

namespace korvelle::shell::frame_pixels {

namespace {

class X11Copies final : public Copies {
 public:
  X11Copies(QWidget* frame, Paint paint, Display* d) : frame_(frame), paint_(std::move(paint)), d_(d) {}
  ~X11Copies() override { drop(); }

  bool show(const QRegion& edge, double opacity) override {
    QWidget* window = frame_->window();
    // Copies are kept in the server's pixels: a scaled window paints more of them than
    // its logical size says, and repaints.
    if (!window->isVisible() || !window->internalWinId() || frame_->devicePixelRatioF() != 1.0) return false;
    const Window target = static_cast<Window>(window->internalWinId());
    const QPoint at = frame_->mapTo(window, QPoint(0, 0));
    if (target != target_ || edge != edge_ || frame_->size() != size_) {
      drop();
      if (!start(target)) return false;
      edge_ = edge;
      size_ = frame_->size();
    }
    const Level* level = find(opacity);
    if (!level) level = make_level(opacity);
    if (!level) return false;
    for (const auto& [area, pixmap] : level->parts)
      XCopyArea(d_, pixmap, target_, gc_, 0, 0, area.width(), area.height(), area.x() + at.x(), area.y() + at.y());
    XFlush(d_);
    return true;
  }

 private:
  struct Level {
    double opacity;
    std::vector<std::pair<QRect, Pixmap>> parts;
  };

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
  std::vector<Level> levels_;
};

}  // namespace

std::unique_ptr<Copies> make(QWidget* frame, Paint paint) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!frame || !x11 || !x11->display()) return nullptr;
  return std::make_unique<X11Copies>(frame, std::move(paint), x11->display());
}

}  // namespace korvelle::shell::frame_pixels
