/*
 * Builds the view of an account that a client reads, and answers which app release is current. The
 * two account endpoints lock the service, authenticate the request and hand the account to
 * view_for, which finds the local day and minute, adds up the seconds recorded that day and gives
 * both to the schedule code. The helpers take no lock themselves, so their caller must already
 * hold mu. The update endpoint asks for no sign-in and lays stored fields over built-in defaults.
 */
#include "service_impl.h"

#include <ctime>

namespace devservice {
namespace {

constexpr const char* kAppVersion = "0.2.22";

}  // namespace

// The client's local day and time from the X-Client-* headers; the
// agency's fixed offset when the account's shifts follow the agency's
// time zone; the server's clock when the headers are absent.
schedule::LocalClock Service::Impl::local_clock(const httplib::Request& req, const Account& account) {
  auto header_int = [&](const char* name) -> std::optional<std::int64_t> {
    if (!req.has_header(name)) return std::nullopt;
    auto v = parse_int(req.get_header_value(name));
    if (!v) throw ApiError(400, std::string("Header ") + name + " must be an integer");
    return v;
  };
  std::optional<std::string> date;
  if (req.has_header("X-Client-Local-Date")) {
    date = req.get_header_value("X-Client-Local-Date");
    if (!schedule::valid_date(*date)) throw ApiError(400, "Header X-Client-Local-Date must be a date YYYY-MM-DD");
  }
  auto minutes = header_int("X-Client-Local-Minutes");
  if (minutes && (*minutes < 0 || *minutes > 1439)) {
    throw ApiError(400, "Header X-Client-Local-Minutes must be between 0 and 1439");
  }
  auto offset = header_int("X-Client-Timezone-Offset");
  if (offset && (*offset < -1440 || *offset > 1440)) {
    throw ApiError(400, "Header X-Client-Timezone-Offset must be between -1440 and 1440");
  }

  // Null stands for a missing schedule and counts as no agency clock. The contains check is needed
  // because a const json must not be indexed with an absent key.
  const json& sched = account.data.contains("schedule") ? account.data["schedule"] : json();
  bool agency = sched.is_object() && sched.value("useAgencyTimezone", false);
  // Needs both headers; with only one of them the time comes from the offset or the server's clock
  // below.
  if (!agency && date && minutes) return {*date, static_cast<int>(*minutes)};

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (agency) {
    // East of UTC is positive: 120 at 23:30 UTC gives 01:30 of the next day.
    now += static_cast<std::time_t>(sched.value("utcOffsetMinutes", 0)) * 60;
    gmtime_r(&now, &tm);
  } else if (offset) {
    // The header counts the other way, as JavaScript's getTimezoneOffset does: UTC+2 sends -120,
    // and subtracting it adds two hours.
    now -= static_cast<std::time_t>(*offset) * 60;
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return {buf, tm.tm_hour * 60 + tm.tm_min};
}

long long Service::Impl::used_seconds(const std::string& email, const std::string& date) {
  long long used = 0;
  for (const auto& r : state.recordings) {
    if (r.email != email || r.status == "cancelled") continue;
    // Matches on the date text that startedAt begins with, so a recording that runs past midnight
    // counts wholly for the date of its start.
    if (!r.startedAt || !r.startedAt->starts_with(date)) continue;
    used += static_cast<long long>(r.durationSeconds);
  }
  return used;
}

json Service::Impl::view_for(const httplib::Request& req, Account& account, schedule::LocalClock* clock_out) {
  auto clock = local_clock(req, account);
  if (clock_out) *clock_out = clock;
  // A copy, so the email is added to the view and not to the stored account.
  json data = account.data;
  data["email"] = account.email;
  return schedule::account_view(data, clock, used_seconds(account.email, clock.date));
}

void Service::Impl::recording_preset(Exchange& ex) {
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  json view = view_for(ex.req, account);
  const json& settings = account.data.contains("recording") ? account.data["recording"] : json::object();
  ex.reply(200, {{"quality", view["recording"]["quality"]},
                 {"preset", view["recording"]["preset"]},
                 {"allowIdleRecording", view["recording"]["allowIdleRecording"]},
                 {"version", settings.is_object() ? settings.value("presetVersion", json("1")) : json("1")}});
}

void Service::Impl::me(Exchange& ex) {
  std::lock_guard lock(mu);
  Account& account = authenticate(ex.req);
  ex.reply(200, view_for(ex.req, account));
}

void Service::Impl::update(Exchange& ex) {
  if (!ex.req.has_param("platform")) throw ApiError(400, "Missing query parameter `platform`");
  auto platform = ex.req.get_param_value("platform");
  if (platform != "mac" && platform != "windows") throw ApiError(400, "Unknown platform `" + platform + "`");
  std::lock_guard lock(mu);
  json info = {{"version", kAppVersion},
               {"downloadUrl", "https://downloads.korvelle.test/korvelle-latest-" + platform +
                                   (platform == "mac" ? ".dmg" : ".exe")},
               {"forceUpdate", false},
               {"releaseNotes", ""}};
  // Merged key by key: a stored object with only a version keeps the default downloadUrl,
  // forceUpdate and releaseNotes.
  if (state.update.contains(platform) && state.update[platform].is_object()) info.update(state.update[platform]);
  ex.reply(200, info);
}

}  // namespace devservice
