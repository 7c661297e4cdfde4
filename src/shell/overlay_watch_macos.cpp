// macOS: the frame's window level keeps it in front; the watcher's slow round re-applies
// its settings.
#include "overlay_watch.h"

namespace korvelle::shell::overlay_watch {

void watch(QWidget*, std::function<void()>) {}

}  // namespace korvelle::shell::overlay_watch
