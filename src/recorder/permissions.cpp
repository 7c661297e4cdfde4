#include "permissions.h"

// The macOS answers come from permissions_macos.cpp.
#ifndef __APPLE__
namespace korvelle::recorder {

bool check_screen_permission() { return true; }
bool request_screen_permission() { return true; }

}  // namespace korvelle::recorder
#endif
