#pragma once
// A window's page rests while the desktop says nobody can see the window although it
// is shown: fully covered by other windows (X11 without a compositing manager reports
// it), or marked hidden by the window manager (_NET_WM_STATE_HIDDEN: minimised while
// still mapped, or on another workspace). The page hears it as a hidden document, as
// when the window is hidden to the tray. Elsewhere (Wayland, macOS, a compositing
// manager that reports nothing) a shown window counts as seen.
class QWidget;
class QWebEnginePage;

namespace korvelle::shell::window_cover {

// Main thread; the watch lives as long as `window`.
void watch(QWidget* window, QWebEnginePage* page);

}  // namespace korvelle::shell::window_cover
