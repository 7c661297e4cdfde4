// Baseline for the benchmarks: the smallest Qt WebEngine window that shows a page, with
// no bridge, no scheme handler and no state. It chooses how to draw exactly as Korvelle
// does, so the two are compared drawing alike.
//   (no argument)  a static page: bench/startup's baseline;
//   --tick         a page whose one line of text, a clock, changes once a second: what
//                  the engine alone costs to show a recording's timer (bench/recording).
//   --profile DIR  keeps the page's storage and cache in DIR, a profile on disk as
//                  Korvelle's (otherwise the engine's default profile, in memory only).
// Closing the window hides it and the program goes on, as Korvelle's window closes to its
// tray: the engine's floor while hidden is measured that way (bench/recording).
#include <QApplication>
#include <QStringList>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

#include "shell/render_backend.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  korvelle::shell::render_backend::choose();
  const QStringList args = app.arguments();
  // Made before the view, so that the page (the view's child) goes before its profile.
  std::unique_ptr<QWebEngineProfile> profile;
  if (const qsizetype at = args.indexOf(QStringLiteral("--profile")); at >= 0 && at + 1 < args.size()) {
    profile = std::make_unique<QWebEngineProfile>(QStringLiteral("bare"));
    profile->setPersistentStoragePath(args[at + 1]);
    profile->setCachePath(args[at + 1] + QStringLiteral("/cache"));
  }
  QWebEngineView view;
  if (profile) view.setPage(new QWebEnginePage(profile.get(), &view));
  view.resize(780, 520);
  if (args.contains(QStringLiteral("--tick"))) {
    view.setHtml(QStringLiteral(
        "<!doctype html><title>bare</title>"
        "<body style='margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#0c1118;color:#f4f7fb;font:600 52px monospace'>"
        "<div id=ready>00:00:00</div>"
        "<script>const t0 = Date.now(), two = (n) => String(n).padStart(2, '0');"
        "setInterval(() => { const s = Math.floor((Date.now() - t0) / 1000);"
        "ready.textContent = [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map(two).join(':'); }, 1000);"
        "</script>"));
  } else {
    view.setHtml(QStringLiteral("<!doctype html><title>bare</title><h1 id=ready>Bare page</h1>"));
  }
  view.show();
  return app.exec();
}
