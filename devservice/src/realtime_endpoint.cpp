// The realtime back end's WebSocket address (/realtime/v1/websocket), its
// change notices, and its control and inspection endpoints.

#include "service_impl.h"

namespace devservice {
namespace {

constexpr std::size_t kMaxRealtimeConnections = 16;

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Maps the outcome of check_access to the hub's TokenCheck. The lock covers the whole lookup
// because check.account refers to shared account state; the fields are copied out, so the result
// stays valid after mu is released.
RealtimeHub::TokenCheck Service::Impl::realtime_token(std::string_view token) {
  std::lock_guard lock(mu);
  RealtimeHub::TokenCheck out;
  auto check = check_access(token);
  switch (check.problem) {
    case AccessCheck::None: {
      out.ok = true;
      out.email = check.account->email;
      // An account without a profile object still passes, with an empty profileId.
      const json& profile = check.account->data.contains("profile") ? check.account->data["profile"] : json();
      out.profileId = profile.is_object() ? profile.value("id", "") : "";
      out.expiresAtMs = check.expiresAtMs;
      return out;
    }
    case AccessCheck::Expired: out.reason = "Token has expired"; return out;
    case AccessCheck::UnknownAccount: out.reason = "The account of this token no longer exists"; return out;
    case AccessCheck::Invalid: break;
  }
  out.reason = "Invalid token";
  return out;
}

// The refusals run in order and each ends in a plain HTTP answer; only a request that passes them
// reaches serve, which holds this thread until the WebSocket session ends.
void Service::Impl::realtime_upgrade(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Connection", "close");
  if (!realtime->accepting()) {
    reply_json(res, 503, {{"error", "Realtime connections are refused"}});
    return;
  }
  std::string upgrade = req.get_header_value("Upgrade");
  // Header values such as "WebSocket" must match too. The cast matters because tolower is
  // undefined for negative char values.
  for (auto& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (upgrade != "websocket") {
    reply_json(res, 426, {{"error", "Expected a WebSocket upgrade"}});
    return;
  }
  std::string key = req.get_param_value("apikey");
  if (key.empty() || !valid_api_key(key)) {
    reply_json(res, 401, {{"message", "Invalid API key"}});
    return;
  }
  std::string vsn = req.get_param_value("vsn");
  if (vsn != "2.0.0") {
    reply_json(res, 400, {{"error", "Unsupported protocol version `" + vsn + "`; this server speaks vsn 2.0.0"}});
    return;
  }
  // Counts the connections already open: with 15 this one may proceed, with 16 it gets a 503.
  if (realtime->inspect()["connections"].size() >= kMaxRealtimeConnections) {
    reply_json(res, 503, {{"error", "Too many realtime connections"}});
    return;
  }
  int fd = connection_fd(req);
  if (fd < 0) return;
  realtime->serve(fd, req);
  connections.answered(req.remote_port);
  res.status = 500;  // never sent: the socket is finished
}

// Takes the record by value so that the owner column can be added to it here. Rows of shifts name
// their owner in employee_id, those of other tables in staff_id.
void Service::Impl::notify(const Account& account, const std::string& table, const char* type, json record) {
  const json& profile = account.data.contains("profile") ? account.data["profile"] : json();
  std::string profile_id = profile.is_object() ? profile.value("id", "") : "";
  record[table == "shifts" ? "employee_id" : "staff_id"] = profile_id;
  realtime->publish(table, profile_id, type, record);
}

// Recordings know their owner only by email, so the account is looked up for its profile id. If
// the account is gone, no notice is sent.
void Service::Impl::notify_recording(const Recording& r, const char* type) {
  const Account* account = state.find_account(r.email);
  if (!account) return;
  notify(*account, "recordings", type,
         {{"id", r.id}, {"status", r.status}, {"finalized", r.finalized}, {"shift_id", r.shiftId},
          {"duration_seconds", r.durationSeconds}, {"started_at", r.startedAt}, {"ended_at", r.endedAt}});
}

// Edits a copy of the knobs and installs it only after the whole body has passed, so a rejected
// call changes nothing. A missing field keeps its value: {"ignoreJoins": true} leaves
// refuseUpgrades as it was.
void Service::Impl::realtime_knobs(Exchange& ex) {
  auto body = ex.json_body();
  auto knobs = realtime->knobs();
  for (auto [key, into] : {std::pair<const char*, bool*>{"refuseUpgrades", &knobs.refuseUpgrades},
                           {"ignoreJoins", &knobs.ignoreJoins}}) {
    if (!body.contains(key)) continue;
    if (!body[key].is_boolean()) throw ApiError(400, std::string("Field `") + key + "` must be true or false");
    *into = body[key].get<bool>();
  }
  // Catches misspelled names, which the loop above would silently skip.
  for (const auto& item : body.items()) {
    if (item.key() != "refuseUpgrades" && item.key() != "ignoreJoins") {
      throw ApiError(400, "Unknown field `" + item.key() + "`");
    }
  }
  realtime->set_knobs(knobs);
  ex.reply(200, {{"refuseUpgrades", knobs.refuseUpgrades}, {"ignoreJoins", knobs.ignoreJoins}});
}

void Service::Impl::realtime_drop(Exchange& ex) { ex.reply(200, {{"dropped", realtime->drop_all()}}); }

void Service::Impl::inspect_realtime(Exchange& ex) { ex.reply(200, realtime->inspect()); }

void Service::Impl::clear_realtime_notices(Exchange& ex) { ex.reply(200, {{"cleared", realtime->clear_notices()}}); }

}  // namespace devservice
