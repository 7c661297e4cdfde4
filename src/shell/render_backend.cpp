/*
 * Asks a throwaway OpenGL context on an offscreen surface for its renderer name, and switches Qt
 * Quick to software drawing when that name counts as a software renderer. Nothing is probed when
 * either backend variable is set.
 */
#include "render_backend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <string>

#include "../gl_renderer.h"

namespace korvelle::shell::render_backend {

namespace {

// The renderer name of the OpenGL the windows would use; empty when there is none.
std::string gl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  // The name is copied while the context is still current; a null answer becomes an empty string.
  std::string renderer = name ? name : "";
  context.doneCurrent();
  return renderer;
}

}  // namespace

void choose() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  if (is_software_gl_renderer(gl_renderer())) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace korvelle::shell::render_backend
