// macOS: the "Reduce motion" accessibility display option. Built only on macOS.
#import <AppKit/AppKit.h>

#include <QObject>
#include <QPointer>

#include <vector>

#include "reduced_motion.h"

namespace korvelle::shell::reduced_motion {

namespace {

struct Watcher {
  QPointer<QObject> context;
  std::function<void()> changed;
};

std::vector<Watcher>& watchers() {
  static std::vector<Watcher> all;
  return all;
}

bool read() { return NSWorkspace.sharedWorkspace.accessibilityDisplayShouldReduceMotion; }

bool last = false;

void tell() {
  std::erase_if(watchers(), [](const Watcher& w) { return w.context.isNull(); });
  const auto told = watchers();
  for (const auto& w : told)
    if (!w.context.isNull()) w.changed();
}

}  // namespace

bool wanted() { return last; }

void ask() {
  const bool now = read();
  if (now == last) return;
  last = now;
  tell();
}

void watch(QObject* context, std::function<void()> changed) {
  static bool listening = false;
  watchers().push_back({context, std::move(changed)});
  if (listening) return;
  listening = true;
  last = read();
  [NSWorkspace.sharedWorkspace.notificationCenter addObserverForName:NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification
                                                              object:nil
                                                               queue:NSOperationQueue.mainQueue
                                                          usingBlock:^(NSNotification*) { ask(); }];
}

}  // namespace korvelle::shell::reduced_motion
