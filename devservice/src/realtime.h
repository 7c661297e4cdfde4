#pragma once

// The realtime back end's WebSocket endpoint (Phoenix channels, protocol
// version 2.0.0 as the pinned client speaks it): channel joins with
// postgres_changes bindings and an access token, heartbeats, token updates,
// leaves, system messages, and change notices for the rows of one profile.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace devservice {

class RealtimeHub {
 public:
  // Who an access token belongs to, as the service sees it.
  struct TokenCheck {
    bool ok = false;
    std::string reason;  // why not, when not ok
    std::string email;
    std::string profileId;
    std::int64_t expiresAtMs = 0;
  };
  using TokenChecker = std::function<TokenCheck(std::string_view token)>;

  struct Knobs {
    bool refuseUpgrades = false;  // answer upgrade requests with 503
    bool ignoreJoins = false;     // never answer channel joins
  };

  RealtimeHub(TokenChecker check_token, std::size_t max_message_bytes);
  ~RealtimeHub();
  RealtimeHub(const RealtimeHub&) = delete;
  RealtimeHub& operator=(const RealtimeHub&) = delete;

  Knobs knobs() const;
  void set_knobs(const Knobs& knobs);
  bool accepting() const;  // false once refusing upgrades or stopping

  // Runs a WebSocket session on the connection of `req` (socket `fd`) until it
  // ends: answers the upgrade, then the channel protocol. Blocks the caller.
  void serve(int fd, const httplib::Request& req);

  // A change to a row of `table` owned by `profileId` ("INSERT", "UPDATE" or
  // "DELETE"): a notice goes to every joined channel of that profile whose
  // bindings match the table, event and filter.
  void publish(const std::string& table, const std::string& profile_id, const std::string& type,
               const nlohmann::json& record);

  // Closes every open socket without a closing handshake; answers how many.
  int drop_all();
  // Closes every socket and refuses new ones (the service is stopping).
  void shutdown();

  // {"connections", "channels": [...], "notices": [...], "counters"}.
  nlohmann::json inspect() const;
  int clear_notices();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devservice
