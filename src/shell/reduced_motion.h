#pragma once
// Whether the desktop asks applications for less motion (Linux: its settings portal on
// the session bus; macOS: the accessibility display option). Qt tells nothing of it.
// Answers come without blocking: until the desktop answered, or with no portal, there
// is no such wish.
#include <functional>

class QObject;

namespace korvelle::shell::reduced_motion {

// The desktop's wish as last heard. Main thread.
bool wanted();

// Asks the desktop (again); an answer that differs from the last one is passed on to
// the watchers. Main thread.
void ask();

// Calls `changed` on the main thread whenever the wish changes, as long as `context`
// lives; the first watch starts listening for the desktop's changes and asks.
void watch(QObject* context, std::function<void()> changed);

}  // namespace korvelle::shell::reduced_motion
