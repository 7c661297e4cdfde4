// Test tool: a stand-in of a desktop's screen saver on the session bus.
//   screensaver-standin STATE_FILE [OBJECT_PATH]
// Serves org.freedesktop.ScreenSaver at OBJECT_PATH (/org/freedesktop/ScreenSaver unless
// given; some desktops use /ScreenSaver); GetActive answers true while STATE_FILE holds
// "1". Prints "ready" once the name is taken.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>

#include <cstdio>

class ScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  explicit ScreenSaver(QString state_file) : state_file_(std::move(state_file)) {}

 public slots:
  bool GetActive() {
    QFile f(state_file_);
    return f.open(QIODevice::ReadOnly) && f.read(1) == "1";
  }

 private:
  QString state_file_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: screensaver-standin STATE_FILE [OBJECT_PATH]\n");
    return 2;
  }
  ScreenSaver saver(QString::fromLocal8Bit(argv[1]));
  auto bus = QDBusConnection::sessionBus();
  const QString path = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/org/freedesktop/ScreenSaver");
  if (!bus.registerObject(path, &saver, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.ScreenSaver")) {
    std::fprintf(stderr, "screensaver-standin: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "screensaver_standin.moc"
