#pragma once
// Linux answers for the idle monitor, without starting a process per check:
// locked from the session bus's org.freedesktop.ScreenSaver (GetActive) or logind's
// LockedHint; display asleep from DPMS or the X screen saver (MIT-SCREEN-SAVER).
namespace korvelle::shell::idle_probes {

bool screen_locked();
bool main_display_asleep();

}  // namespace korvelle::shell::idle_probes
