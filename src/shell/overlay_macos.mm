// macOS: the AppKit settings of an overlay window. Built only on macOS.
#import <AppKit/AppKit.h>

#include <QWidget>

#include "overlay.h"

namespace korvelle::shell::overlay {

void configure(QWidget* window) {
  if (!window) return;
  NSView* view = reinterpret_cast<NSView*>(window->winId());
  NSWindow* ns = view.window;
  if (!ns) return;
  ns.hidesOnDeactivate = NO;
  ns.level = 1000;  // the screen-saver level
  // can join all spaces (1) + stationary (16) + ignores cycle (64) + full-screen auxiliary (256)
  ns.collectionBehavior = static_cast<NSWindowCollectionBehavior>(337);
  ns.excludedFromWindowsMenu = YES;
  [ns orderFrontRegardless];
}

}  // namespace korvelle::shell::overlay
