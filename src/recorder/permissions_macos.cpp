/*
 * Passes both screen capture questions straight to CoreGraphics and keeps no state between calls.
 */
#include "permissions.h"

#include <CoreGraphics/CoreGraphics.h>

namespace korvelle::recorder {

bool check_screen_permission() { return CGPreflightScreenCaptureAccess(); }
bool request_screen_permission() { return CGRequestScreenCaptureAccess(); }

}  // namespace korvelle::recorder
