#pragma once
// One instance per machine.
#include "app_handle.h"

namespace korvelle::single_instance {

enum class Acquire { Acquired, OtherInstance };

// Claims the machine-wide instance slot; answers OtherInstance when another
// Korvelle already holds it (after asking it to show its window).
Acquire try_acquire(const AppPtr& app);

}  // namespace korvelle::single_instance
