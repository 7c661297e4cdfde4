// macOS: the window server does not tell an application that its window is covered;
// the page rests only while the window is hidden or minimised (the view's own rule).
#include "window_cover.h"

namespace korvelle::shell::window_cover {

void watch(QWidget*, QWebEnginePage*) {}

}  // namespace korvelle::shell::window_cover
