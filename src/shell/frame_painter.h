#pragma once
// The recording frame, painted with QPainter: a widget that fills its (transparent,
// click-through) window with the frame along its edges and steps the frame's pulse.
class QWidget;

namespace korvelle::shell::frame_painter {

// Makes the painting widget, a child of `window`; the caller lays it out over the
// whole window. It repaints only the window's edge band, and only while shown.
QWidget* make(QWidget* window);

}  // namespace korvelle::shell::frame_painter
