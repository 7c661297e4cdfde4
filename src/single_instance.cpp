#include "single_instance.h"

// The guard arrives with its own change; until then every launch owns the machine.
namespace korvelle::single_instance {

Acquire try_acquire(const AppPtr&) { return Acquire::Acquired; }

}  // namespace korvelle::single_instance
