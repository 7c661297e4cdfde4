// Baseline for the start-up benchmark: the smallest Qt WebEngine window that shows a
// static page, with no bridge, no scheme handler and no state. It chooses how to draw
// exactly as Korvelle does, so the two are compared drawing alike.
#include <QApplication>
#include <QWebEngineView>

#include "shell/render_backend.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  korvelle::shell::render_backend::choose();
  QWebEngineView view;
  view.resize(780, 520);
  view.setHtml(QStringLiteral("<!doctype html><title>bare</title><h1 id=ready>Bare page</h1>"));
  view.show();
  return app.exec();
}
