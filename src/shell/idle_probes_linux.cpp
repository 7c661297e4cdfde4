#include "idle_probes_linux.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <mutex>

#include "../desktop_session.h"

namespace korvelle::shell::idle_probes {

namespace {

// A system answer must not hold up the monitor: every call waits at most this long.
constexpr int kDbusTimeoutMs = 1000;

// A plain method call, one round trip. (A QDBusInterface would first ask the bus who
// owns the name and introspect the object, and watch the name while it lives: four more
// messages, every few seconds while a recording runs.) The callers count only an answer
// of the expected type.
QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  return bus.call(message, QDBus::Block, kDbusTimeoutMs);
}

bool screensaver_active() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
  // Desktops register the interface at one of these two paths.
  for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
    const QDBusMessage reply = call(bus, service, QString::fromLatin1(path), service, QStringLiteral("GetActive"));
    const QVariantList values = reply.arguments();
    if (reply.type() == QDBusMessage::ReplyMessage && values.size() == 1 && values.first().metaType() == QMetaType::fromType<bool>())
      return values.first().toBool();
    // Nobody serves the name: the other path has nobody either.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) return false;
  }
  return false;
}

bool logind_locked() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  const QDBusMessage reply =
      call(bus, QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
           {QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("LockedHint")});
  const QVariantList values = reply.arguments();
  if (reply.type() != QDBusMessage::ReplyMessage || values.size() != 1) return false;
  const QVariant hint = qvariant_cast<QDBusVariant>(values.first()).variant();
  return hint.metaType() == QMetaType::fromType<bool>() && hint.toBool();
}

// One X connection of the monitor's own (Xlib connections are not shared across
// threads), opened on first use and kept.
std::mutex display_mutex;
Display* x_display = nullptr;

Display* display_locked() {
  if (!x_display) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    x_display = XOpenDisplay(name);
  }
  return x_display;
}

}  // namespace

bool screen_locked() { return screensaver_active() || logind_locked(); }

bool main_display_asleep() {
  // XWayland's DPMS and screen saver say nothing of a Wayland desktop's screens.
  if (current_desktop_session() == DesktopSession::Wayland) return false;
  std::lock_guard lock(display_mutex);
  Display* d = display_locked();
  if (!d) return false;
  int event_base = 0, error_base = 0;
  // The monitor powered down (standby, suspend or off).
  if (DPMSQueryExtension(d, &event_base, &error_base) && DPMSCapable(d)) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (DPMSInfo(d, &level, &enabled) && enabled && level != DPMSModeOn) return true;
  }
  // The X server blanked the screen (its screen saver is on).
  if (XScreenSaverQueryExtension(d, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      const bool on = XScreenSaverQueryInfo(d, DefaultRootWindow(d), info) && info->state == ScreenSaverOn;
      XFree(info);
      if (on) return true;
    }
  }
  return false;
}

}  // namespace korvelle::shell::idle_probes
