#pragma once
// The recording frame's edge as the display server keeps it, one copy for each level of
// the pulse: a step of the pulse puts its copy on the screen with a few requests and no
// answer to wait for, where a repaint would wake the app's painting, its window-system
// thread and the server's answer in turn, twice a second for as long as a shift is
// recorded. Where the server can also time the steps itself, the app hands it a stretch
// of the pulse at once and wakes only to hand it the next. Where the server keeps no
// such copies (Wayland, macOS), the frame repaints.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QPainter;
class QRegion;
class QWidget;

namespace korvelle::shell::frame_pixels {

// Paints the whole frame at `opacity` in the frame widget's coordinates.
using Paint = std::function<void(QPainter&, double opacity)>;

class Copies {
 public:
  virtual ~Copies() = default;
  // Puts the frame at `opacity` over `edge` (the frame widget's coordinates) on the
  // screen; false when it cannot, and then the caller repaints. A level's copy is made
  // the first time it is shown, and made again once the window, its size or the edge
  // changed. Main thread.
  virtual bool show(const QRegion& edge, double opacity) = 0;

  // Has the server put up `levels` in turn over `edge`, one every `step`, the second of
  // them `step` from now (the first is on the screen already), over and over until
  // stop() or another play(); `failed` is called should the server stop doing so later.
  // False when it cannot time them: the caller steps the pulse itself. Main thread.
  virtual bool play(const QRegion& edge, const std::vector<double>& levels, std::chrono::milliseconds step,
                    std::function<void()> failed) = 0;
  // Ends a play at once, whatever the server has still to put up.
  virtual void stop() = 0;
};

// Copies for the frame widget `frame`, painted by `paint`; nullptr where the platform
// keeps none.
std::unique_ptr<Copies> make(QWidget* frame, Paint paint);

}  // namespace korvelle::shell::frame_pixels
