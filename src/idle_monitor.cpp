#include "idle_monitor.h"

namespace korvelle::idle_monitor {

namespace {

// Whether the screen is locked or the main display asleep. Watching for either on this
// platform arrives with its own change; until then a recording is never taken for idle.
bool screen_idle(const AppPtr&) { return false; }

}  // namespace

IdleMonitor IdleMonitor::start(AppPtr app) {
  IdleMonitor monitor(std::make_shared<StopFlag>(false));
  monitor.thread.emplace([app = std::move(app), stop = monitor.stop] {
    try {
      run_loop(app, stop);
    } catch (...) {
      // The monitor's failure ends only the monitor; whoever stops it does not care.
    }
  });
  return monitor;
}

void run_loop(AppPtr app, std::shared_ptr<StopFlag> stop) {
  while (!stop->is_set()) {
    if (screen_idle(app)) return;
    if (stop->wait_for(kCheckInterval)) return;
  }
}

}  // namespace korvelle::idle_monitor
