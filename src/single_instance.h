#pragma once
// One instance per machine: whoever listens on 127.0.0.1:47831 is the running
// Korvelle. A later launch sends it one byte (it shows its window) and ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "app_handle.h"

namespace korvelle::single_instance {

inline constexpr std::uint16_t kPort = 47831;
inline constexpr unsigned char kWakeByte = 0x01;
// How long the listener waits for a connection's byte before it closes the connection
// without effect. Connections wait side by side, each against its own deadline, so a
// peer that connects and stays silent never holds up a later launch.
inline constexpr int kReadTimeoutMs = 1000;
// Connections waiting for their byte at once; beyond this the oldest is closed, so a
// flood of silent connections cannot run the process out of descriptors.
inline constexpr std::size_t kMaxOpenConnections = 32;

enum class Acquire {
  Acquired,      // this process holds the port; the listener thread runs
  OtherInstance, // a Korvelle holds it and was asked to show its window
  PortTaken,     // another program holds it; see `taken_text`
};

struct Outcome {
  Acquire acquire;
  std::string taken_text;  // for PortTaken: what the user is told
};

// Claims the machine-wide instance slot.
Outcome try_acquire(const AppPtr& app);

// The listening socket on 127.0.0.1:`port` from /proc/net/tcp's text: its owner's uid
// and its inode; nothing when no socket listens there.
struct ListenerEntry {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<ListenerEntry> find_loopback_listener(const std::string& proc_net_tcp, std::uint16_t port);

}  // namespace korvelle::single_instance
