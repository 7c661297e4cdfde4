#include "idle_probes_linux.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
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

bool screensaver_active() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // Desktops register the interface at one of these two paths.
  for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
    QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"), QString::fromLatin1(path),
                         QStringLiteral("org.freedesktop.ScreenSaver"), bus);
    if (!saver.isValid()) continue;
    saver.setTimeout(kDbusTimeoutMs);
    QDBusReply<bool> active = saver.call(QStringLiteral("GetActive"));
    if (active.isValid()) return active.value();
  }
  return false;
}

bool logind_locked() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusInterface props(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
                       QStringLiteral("org.freedesktop.DBus.Properties"), bus);
  if (!props.isValid()) return false;
  props.setTimeout(kDbusTimeoutMs);
  QDBusReply<QDBusVariant> hint =
      props.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("LockedHint"));
  return hint.isValid() && hint.value().variant().toBool();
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
