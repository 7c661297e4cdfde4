// Baseline for the start-up benchmark: the smallest Qt WebEngine window that shows a
// static page, with no bridge, no scheme handler and no state.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(780, 520);
  view.setHtml(QStringLiteral("<!doctype html><title>bare</title><h1 id=ready>Bare page</h1>"));
  view.show();
  return app.exec();
}
