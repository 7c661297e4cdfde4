/*
 * Lets a client steer the running service: it registers faults, ends upload addresses and access
 * tokens early, releases open sessions, and edits account and update data. Handlers that take a
 * body parse and check its fields before they lock `mu`, so a malformed request is refused without
 * holding up others. Changes to `state` are made, saved and answered under one lock. The fault
 * list sits beside `state`, and its handlers do not call save().
 */
#include "service_impl.h"

#include <regex>

namespace devservice {

void Service::Impl::add_fault(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  Fault f;
  f.kind = b.text("kind");
  if (f.kind != "fail" && f.kind != "cut" && f.kind != "delay") {
    throw ApiError(400, "Field `kind` must be \"fail\", \"cut\" or \"delay\"");
  }
  f.path = b.nonempty_text("path");
  // Compiled here so that a bad pattern is answered with a 400 now and the fault keeps a ready
  // pattern.
  try {
    f.pattern = std::regex(f.path, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    throw ApiError(400, "Field `path` is not a valid regular expression");
  }
  f.method = b.optional_text("method").value_or("");
  if (b.has("count")) {
    auto count = b.count("count");
    // The cap also keeps the cast to int in range. Without `count`, `remaining` keeps the default
    // that Fault gives it.
    if (count > 1000000) throw ApiError(400, "Field `count` is too large");
    f.remaining = static_cast<int>(count);
  }
  if (f.kind == "fail") {
    if (b.has("status")) {
      auto status = b.count("status");
      if (status < 100 || status > 599) throw ApiError(400, "Field `status` must be an HTTP status");
      f.status = static_cast<int>(status);
    }
    // The test is for the key alone, so a given body of another JSON type, even null, is taken as
    // it stands.
    f.body = body.contains("body") ? body["body"] : json{{"error", "Injected failure"}};
    if (body.contains("headers")) {
      if (!body["headers"].is_object()) throw ApiError(400, "Field `headers` must be an object");
      f.headers = body["headers"];
    }
  } else if (f.kind == "cut") {
    f.afterBytes = b.has("afterBytes") ? b.count("afterBytes") : 0;
  } else {
    // Read without a has() check, so no default is set here for a delay. The cap is ten minutes.
    auto delay = b.count("delayMs");
    if (delay > 600000) throw ApiError(400, "Field `delayMs` must be at most 600000");
    f.delayMs = static_cast<std::int64_t>(delay);
  }
  std::lock_guard lock(mu);
  // The id is taken under the same lock as the push, so the list stays in id order.
  f.id = nextFaultId++;
  faults.push_back(f);
  ex.reply(200, f.describe());
}

void Service::Impl::list_faults(Exchange& ex) {
  std::lock_guard lock(mu);
  json out = json::array();
  for (const auto& f : faults) out.push_back(f.describe());
  ex.reply(200, {{"faults", out}});
}

void Service::Impl::clear_faults(Exchange& ex) {
  std::lock_guard lock(mu);
  auto n = faults.size();
  faults.clear();
  ex.reply(200, {{"cleared", n}});
}

void Service::Impl::expire_upload_sessions(Exchange& ex) {
  std::lock_guard lock(mu);
  int n = 0;
  auto now = now_ms();
  for (auto& s : state.uploadSessions) {
    // Finished uploads are left alone, and addresses already past their time are not counted.
    // upload_expired() compares with <=, so setting `now` ends the address within the same
    // millisecond.
    if (s.driveFileId || s.expiresAtMs <= now) continue;
    s.expiresAtMs = now;
    ++n;
  }
  save();
  ex.reply(200, {{"expired", n}});
}

void Service::Impl::expire_access_tokens(Exchange& ex) {
  std::lock_guard lock(mu);
  int n = 0;
  auto now = now_ms();
  for (auto& [hash, t] : state.accessTokens) {
    // A token that has already run out keeps its earlier time, so the count holds just the tokens
    // ended by this call.
    if (t.expiresAtMs <= now) continue;
    t.expiresAtMs = now;
    ++n;
  }
  save();
  ex.reply(200, {{"expired", n}});
}

void Service::Impl::close_sessions(Exchange& ex) {
  std::lock_guard lock(mu);
  int n = 0;
  for (auto& r : state.recordings) {
    if (r.kind == "session" && r.status == "open") {
      r.status = "released";
      notify_recording(r, "UPDATE");
      ++n;
    }
  }
  save();
  ex.reply(200, {{"closed", n}});
}

json Service::Impl::account_json(const Account& a) {
  json j = a.data;
  // Set after the copy, so the account's own email wins over an `email` key inside `data`.
  j["email"] = a.email;
  return j;
}

void Service::Impl::patch_account(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto email = b.nonempty_text("email");
  if (!body.contains("patch") || !body["patch"].is_object()) throw ApiError(400, "Field `patch` must be an object");
  json patch = body["patch"];
  // merge_patch would write these keys into `data` like the rest, so they are refused before the
  // account is touched.
  for (const char* key : {"email", "password", "passwordHash"}) {
    if (patch.contains(key)) throw ApiError(400, std::string("Field `patch.") + key + "` cannot be changed here");
  }
  std::lock_guard lock(mu);
  Account* account = state.find_account(email);
  if (!account) throw ApiError(404, "Unknown account `" + email + "`");
  // A merge patch goes into nested objects, replaces arrays whole and removes keys given as null.
  // {"drive": {"storageFull": true}} thus leaves `drive.connected` as it was.
  account->data.merge_patch(patch);
  save();
  // A change to the shifts is one notice, however many shifts it touches.
  if (patch.contains("shifts")) notify(*account, "shifts", "UPDATE", {{"id", "shifts:" + account->email}});
  ex.reply(200, account_json(*account));
}

void Service::Impl::set_update(Exchange& ex) {
  auto body = ex.json_body();
  Body b(body);
  auto platform = b.optional_text("platform");
  if (platform && *platform != "mac" && *platform != "windows") throw ApiError(400, "Unknown platform `" + *platform + "`");
  json info = body;
  // `platform` picks the target and is not part of the stored data; the rest of the body is merged
  // in as it came.
  info.erase("platform");
  std::lock_guard lock(mu);
  for (const char* p : {"mac", "windows"}) {
    // With no platform named, both entries get the same patch.
    if (platform && *platform != p) continue;
    if (!state.update.contains(p) || !state.update[p].is_object()) state.update[p] = json::object();
    state.update[p].merge_patch(info);
  }
  save();
  ex.reply(200, {{"update", state.update}});
}

}  // namespace devservice
