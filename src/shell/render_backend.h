#pragma once
// How the windows draw: with the graphics hardware through OpenGL, or on the processor.

namespace korvelle::shell::render_backend {

// Main thread, after the application object exists and before the first web view.
// Where OpenGL is itself drawn on the processor, the windows and the web engine draw
// in software instead: the same pixels for a fraction of the work. A backend chosen
// through QT_QUICK_BACKEND or QSG_RHI_BACKEND is left as it is.
void choose();

}  // namespace korvelle::shell::render_backend
