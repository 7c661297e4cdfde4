// Test tool: a stand-in of a desktop's screen saver on the session bus.
//   screensaver-standin STATE_FILE [OBJECT_PATH [SERVICE]]
// Serves SERVICE (org.freedesktop.ScreenSaver unless given; GNOME's is
// org.gnome.ScreenSaver), interface of the same name, at OBJECT_PATH
// (/org/freedesktop/ScreenSaver unless given; some desktops use /ScreenSaver).
// GetActive answers true while STATE_FILE holds "1"; each change of the file is
// announced with ActiveChanged, as a screen saver does. Announce(b) sends ActiveChanged(b)
// alone, leaving what GetActive answers as it was. Prints "ready" once the name is taken.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QFileSystemWatcher>

#include <cstdio>

class ScreenSaver : public QDBusVirtualObject {
 public:
  ScreenSaver(QString state_file, QString path, QString interface)
      : state_file_(std::move(state_file)), path_(std::move(path)), interface_(std::move(interface)) {
    watcher_.addPath(state_file_);
    QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, &watcher_, [this] {
      if (!watcher_.files().contains(state_file_)) watcher_.addPath(state_file_);  // replaced, not rewritten
      const bool now = active();
      if (now != announced_) announce(now);
    });
  }

  bool active() const {
    QFile f(state_file_);
    return f.open(QIODevice::ReadOnly) && f.read(1) == "1";
  }

  void announce(bool on) {
    announced_ = on;
    QDBusMessage signal = QDBusMessage::createSignal(path_, interface_, QStringLiteral("ActiveChanged"));
    signal << on;
    QDBusConnection::sessionBus().send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("GetActive")) {
      connection.send(message.createReply(active()));
      return true;
    }
    if (message.member() == QLatin1String("Announce") && message.arguments().size() == 1) {
      announce(message.arguments().first().toBool());
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

 private:
  QString state_file_;
  QString path_;
  QString interface_;
  QFileSystemWatcher watcher_;
  bool announced_ = false;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: screensaver-standin STATE_FILE [OBJECT_PATH [SERVICE]]\n");
    return 2;
  }
  const QString path = argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/org/freedesktop/ScreenSaver");
  const QString service = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("org.freedesktop.ScreenSaver");
  ScreenSaver saver(QString::fromLocal8Bit(argv[1]), path, service);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(path, &saver) || !bus.registerService(service)) {
    std::fprintf(stderr, "screensaver-standin: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
