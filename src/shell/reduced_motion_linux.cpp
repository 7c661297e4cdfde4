// Linux: the desktop's animation settings through the settings portal
// (org.freedesktop.portal.Settings) on the session bus. Each read is a call without
// waiting whose answer arrives through the event loop, given up after a short time;
// the portal's SettingChanged signal brings later changes.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>

#include <vector>

#include "../recording_indicator/desktop_motion.h"
#include "reduced_motion.h"

namespace korvelle::shell::reduced_motion {

namespace {

namespace dm = recording_indicator::desktop_motion;

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
// A portal that does not answer by then counts as none; nothing waits on it.
constexpr int kTimeoutMs = 2000;

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A setting's value as sent: ReadOne sends it in a variant, the older Read in a variant
// inside that one.
dm::Value value_of(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = qvariant_cast<QDBusVariant>(v).variant();
  switch (v.metaType().id()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::ULongLong:
      return static_cast<double>(v.toULongLong());
    case QMetaType::Double:
      return v.toDouble();
    case QMetaType::QString:
      return v.toString().toStdString();
    default:
      return std::monostate{};
  }
}

class Probe : public QObject {
  Q_OBJECT

 public:
  static Probe& get() {
    static auto* probe = new Probe;  // lives as long as the program
    return *probe;
  }

  bool wanted() const { return preference_.reduce(); }

  void ask() {
    if (!bus_.isConnected()) return;
    for (const auto& s : dm::kSettings) read(qs(s.name_space), qs(s.key), read_one_ ? "ReadOne" : "Read");
  }

  void watch(QObject* context, std::function<void()> changed) {
    watchers_.push_back({context, std::move(changed)});
    if (!listening_) {
      listening_ = true;
      if (bus_.isConnected())
        bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(setting_changed(QDBusMessage)));
      ask();
    }
  }

 public slots:
  // SettingChanged(namespace, key, value). Taken as the whole message: a slot with a
  // QDBusVariant parameter is refused while that type is not yet known by name.
  void setting_changed(const QDBusMessage& signal) {
    const QList<QVariant> args = signal.arguments();
    if (args.size() == 3) hear(args[0].toString(), args[1].toString(), value_of(args[2]));
  }

 private:
  Probe() : bus_(QDBusConnection::sessionBus()) {}

  void read(const QString& name_space, const QString& key, const char* method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
    call << name_space << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kTimeoutMs), this);
    const bool one = qstrcmp(method, "ReadOne") == 0;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, name_space, key, one] {
      watcher->deleteLater();
      const QDBusMessage reply = watcher->reply();
      if (reply.type() == QDBusMessage::ErrorMessage) {
        // A portal older than ReadOne: ask it the older way, from now on.
        if (one && reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
          read_one_ = false;
          read(name_space, key, "Read");
          return;
        }
        // No portal, no answer in time, or the setting is unknown there: it says nothing.
        hear(name_space, key, std::monostate{});
        return;
      }
      const QList<QVariant> args = reply.arguments();
      hear(name_space, key, args.size() == 1 ? value_of(args.first()) : dm::Value{});
    });
  }

  void hear(const QString& name_space, const QString& key, const dm::Value& value) {
    if (!preference_.hear(name_space.toStdString(), key.toStdString(), value)) return;
    // A watcher may go (or add another) while being told: tell a copy, skip the gone.
    std::erase_if(watchers_, [](const Watcher& w) { return w.context.isNull(); });
    const auto told = watchers_;
    for (const auto& w : told)
      if (!w.context.isNull()) w.changed();
  }

  struct Watcher {
    QPointer<QObject> context;
    std::function<void()> changed;
  };

  QDBusConnection bus_;
  dm::Preference preference_;
  std::vector<Watcher> watchers_;
  bool listening_ = false;
  bool read_one_ = true;
};

}  // namespace

bool wanted() { return Probe::get().wanted(); }

void ask() { Probe::get().ask(); }

void watch(QObject* context, std::function<void()> changed) { Probe::get().watch(context, std::move(changed)); }

}  // namespace korvelle::shell::reduced_motion

#include "reduced_motion_linux.moc"
