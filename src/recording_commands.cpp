#include "command_bodies.h"

// The native recording's commands. Until the recorder lands they answer a plain error.
namespace korvelle::commands {

namespace {
CommandOutcome not_yet() { return CommandOutcome::failure("Native screen recording is not available yet."); }
}  // namespace

CommandOutcome check_screen_permission(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome request_screen_permission_cmd(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome start_native_recording(const AppPtr&, const Args&) { return not_yet(); }
CommandOutcome stop_native_recording(const AppPtr&, const Args&) { return not_yet(); }

}  // namespace korvelle::commands
