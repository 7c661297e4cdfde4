/*
 * Merges one feature name into the engine's flags variable while keeping the user's own switches.
 * The variable is split at spaces, changed and written back whole.
 */
#include "engine_flags.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace korvelle::shell::engine_flags {

namespace {

constexpr const char* kVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr const char* kDisableFeatures = "--disable-features=";
constexpr const char* kThrottling = "IntensiveWakeUpThrottling";

}  // namespace

void keep_hidden_timers_on_time() {
  QList<QByteArray> flags = qgetenv(kVariable).simplified().split(' ');
  // Splitting an unset or blank variable yields one empty entry, dropped here.
  flags.removeAll(QByteArray());
  // The engine reads only the last --disable-features: ours joins the user's list.
  for (auto it = flags.rbegin(); it != flags.rend(); ++it) {
    if (!it->startsWith(kDisableFeatures)) continue;
    // "--disable-features=A" becomes "--disable-features=A,IntensiveWakeUpThrottling"; a name
    // already listed is not added twice.
    if (!it->split('=').value(1).split(',').contains(kThrottling)) it->append(',').append(kThrottling);
    qputenv(kVariable, flags.join(' '));
    return;
  }
  flags.append(QByteArray(kDisableFeatures) + kThrottling);
  qputenv(kVariable, flags.join(' '));
}

}  // namespace korvelle::shell::engine_flags
