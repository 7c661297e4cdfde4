// macOS: the window server composes the frame's window itself; the frame repaints.
#include "frame_pixels.h"

namespace korvelle::shell::frame_pixels {

std::unique_ptr<Copies> make(QWidget*, Paint) { return nullptr; }

}  // namespace korvelle::shell::frame_pixels
