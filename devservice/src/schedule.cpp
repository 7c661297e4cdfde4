/*
 * Turns a configured account into the view a client sees: which shifts fall on its local day,
 * whether recording is allowed at its local minute, and how much quota is left. account_view
 * drives the flow: shifts_for_day filters and normalizes the shifts, evaluate_shifts judges them
 * against the clock, quota_view works out the remaining seconds, and the results are merged into a
 * single verdict. max_record_seconds then reads that finished view, so it has to run after
 * account_view. No mutable state is kept between calls and the system clock is not read; day and
 * minute come from the caller's LocalClock.
 */
#include "schedule.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace devservice::schedule {
namespace {

// Accepts one or two ASCII digits, so the result stays within 0..99. Empty, longer or signed text
// gives nullopt; parse_clock applies the hour and minute limits.
std::optional<int> two_digits(std::string_view s) {
  if (s.size() < 1 || s.size() > 2) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view date) {
  // The length is tested first, which keeps the indexing here and the substr calls below in range.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  std::string_view fields[3] = {date.substr(0, 4), date.substr(5, 2), date.substr(8, 2)};
  for (int i = 0; i < 3; ++i) {
    for (char c : fields[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year{parts[0]},
                                  std::chrono::month{static_cast<unsigned>(parts[1])},
                                  std::chrono::day{static_cast<unsigned>(parts[2])}};
  // Digits alone can still name an impossible day: 2023-02-29 passes the loop and is rejected
  // here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Missing, non-string and malformed times all become nullopt, so callers need just one test. The
// temporary string outlives the parse_clock call, and the result holds no view into it.
std::optional<int> clock_of(const json& shift, const char* key) {
  auto it = shift.find(key);
  if (it == shift.end() || !it->is_string()) return std::nullopt;
  return parse_clock(it->get<std::string>());
}

bool has_text(const json& shift, const char* key) {
  auto it = shift.find(key);
  return it != shift.end() && it->is_string() && !it->get<std::string>().empty();
}

// The flag may be absent but must be a boolean when present, since json::value throws on another
// type.
bool is_anytime(const json& shift) { return shift.value("isAnytime", false); }

double shift_hours(const json& shift) {
  auto it = shift.find("hours");
  if (it != shift.end() && it->is_number()) return it->get<double>();
  return 0;
}

// The window is half-open: 09:00 to 17:00 is active at minute 540 but no longer at 1020. Both
// times must parse and the end must be later than the start, so a window cannot cross midnight.
bool active_by_time(const json& shift, int t) {
  if (is_anytime(shift)) return true;
  auto start = clock_of(shift, "startTime");
  auto end = clock_of(shift, "endTime");
  return start && end && *end > *start && *start <= t && t < *end;
}

std::string window_text(const json& shift) {
  if (is_anytime(shift)) return "Any time";
  auto start = clock_of(shift, "startTime");
  auto end = clock_of(shift, "endTime");
  if (start && end) return format_clock(*start) + " \u2013 " + format_clock(*end);
  if (start) return format_clock(*start);
  if (end) return format_clock(*end);
  return "Scheduled";
}

// An explicit JSON null counts as absent, and a non-object has no members. The pointer refers into
// `obj` and is valid while that value lives unchanged.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value that does not convert to T yields the fallback instead of an exception, so one badly
// typed setting does not stop the whole view from being built.
template <typename T>
T value_or(const json& obj, const char* key, T fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  try {
    return v->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

std::optional<int> parse_clock(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = two_digits(text.substr(0, colon));
  auto rest = text.substr(colon + 1);
  // Seconds, when present, are ignored: "09:00:00" reads as 09:00.
  if (auto second_colon = rest.find(':'); second_colon != std::string_view::npos) {
    // The seconds must still be one or two digits, though their value is dropped. A third colon
    // lands in this field and fails the check.
    if (!two_digits(rest.substr(second_colon + 1))) return std::nullopt;
    rest = rest.substr(0, second_colon);
  }
  auto m = two_digits(rest);
  // The hour may have one digit but the minutes need two: "9:05" gives 9 * 60 + 5 = 545, while
  // "9:5" and "24:00" are refused.
  if (!h || !m || rest.size() != 2 || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

std::string format_clock(int minutes) {
  int h = minutes / 60 % 24;
  int m = minutes % 60;
  // Hours 0 and 12 both show as 12: minute 5 becomes "12:05 AM", and minute 785 (hour 13) becomes
  // "1:05 PM".
  int h12 = h % 12 == 0 ? 12 : h % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h12, m, h < 12 ? "AM" : "PM");
  return buf;
}

std::string hours_text(double hours) {
  if (hours == 1) return "1 hour";
  char buf[32];
  if (std::floor(hours) == hours) {
    std::snprintf(buf, sizeof buf, "%.0f", hours);
  } else {
    // Two decimals are printed and trailing zeros trimmed, so 7.5 goes from "7.50" to "7.5". Whole
    // numbers take the other branch, which keeps the zero in "10".
    std::snprintf(buf, sizeof buf, "%.2f", hours);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s + " hours";
  }
  return std::string(buf) + " hours";
}

bool valid_date(std::string_view date) { return parse_date(date).has_value(); }

bool shift_applies_on(const json& shift, const std::string& date) {
  // A string `date` settles the matter by exact text comparison; `days` is then not consulted.
  if (auto it = shift.find("date"); it != shift.end() && it->is_string()) {
    return it->get<std::string>() == date;
  }
  auto it = shift.find("days");
  if (it == shift.end() || it->is_null() || (it->is_string() && *it == "daily")) return true;
  // A string other than "daily" matches no day, and neither does an empty list.
  if (!it->is_array()) return false;
  auto ymd = parse_date(date);
  if (!ymd) return false;
  static constexpr std::array<const char*, 7> kNames = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};
  // c_encoding counts from Sunday as 0, which fixes the order of kNames. 2024-03-04 is a Monday,
  // giving index 1 and "mon". The sys_days conversion relies on parse_date having accepted the
  // date.
  std::string today = kNames[std::chrono::weekday{std::chrono::sys_days{*ymd}}.c_encoding()];
  return std::any_of(it->begin(), it->end(),
                     [&](const json& d) { return d.is_string() && d.get<std::string>() == today; });
}

json shifts_for_day(const json& configured, const std::string& date) {
  json out = json::array();
  if (!configured.is_array()) return out;
  for (const auto& s : configured) {
    if (!s.is_object() || !shift_applies_on(s, date)) continue;
    json shift;
    shift["id"] = s.value("id", "");
    // Missing, empty and non-string times all reach the client as null. Other text passes through
    // unchanged, even if it does not parse as a clock time.
    shift["startTime"] = has_text(s, "startTime") ? s["startTime"] : json(nullptr);
    shift["endTime"] = has_text(s, "endTime") ? s["endTime"] : json(nullptr);
    shift["isAnytime"] = is_anytime(s);
    int break_minutes = value_or<int>(s, "breakMinutes", 0);
    // A configured number is taken as it stands, without subtracting the break. Otherwise an
    // any-time shift counts as 8 hours, and a windowed one is computed from its times.
    if (const json* h = member(s, "hours"); h && h->is_number()) {
      shift["hours"] = *h;
    } else if (is_anytime(s)) {
      shift["hours"] = 8;
    } else {
      auto start = clock_of(s, "startTime");
      auto end = clock_of(s, "endTime");
      // 09:00 to 17:30 with a 30 minute break gives (1050 - 540 - 30) / 60 = 8 hours. An unusable
      // window gives 0, and a break longer than the window is raised to 0 below.
      double hours = start && end && *end > *start ? (*end - *start - break_minutes) / 60.0 : 0;
      shift["hours"] = hours < 0 ? 0 : hours;
    }
    shift["breakMinutes"] = break_minutes;
    out.push_back(std::move(shift));
  }
  return out;
}

json evaluate_shifts(const json& todays, const LocalClock& clock, bool unscheduled_allowed) {
  json status;
  status["today"] = clock.date;
  json shifts = json::array();
  for (const auto& s : todays) {
    json copy = s;
    copy["isActiveNow"] = active_by_time(s, clock.minutes);
    shifts.push_back(std::move(copy));
  }
  status["shifts"] = shifts;

  // This is the one branch that sets `unscheduledAllowed`; account_view reads it with a default of
  // false for days that do have shifts.
  if (shifts.empty()) {
    status["hasShiftToday"] = false;
    status["activeShift"] = nullptr;
    status["unscheduledAllowed"] = unscheduled_allowed;
    if (unscheduled_allowed) {
      status["canRecordNow"] = true;
      status["blockedReason"] = nullptr;
      status["message"] = "No shift scheduled \u00b7 unscheduled recording allowed (8h regular, then OT)";
    } else {
      status["canRecordNow"] = false;
      status["blockedReason"] = "no_shift";
      status["message"] =
          "No shift scheduled for today. Contact your manager to get a shift assigned.";
    }
    return status;
  }

  status["hasShiftToday"] = true;
  // An any-time shift wins over windowed ones wherever it stands in the list, so the clock does
  // not matter once one is found.
  auto anytime = std::find_if(shifts.begin(), shifts.end(), [](const json& s) { return is_anytime(s); });
  if (anytime != shifts.end()) {
    status["canRecordNow"] = true;
    status["blockedReason"] = nullptr;
    status["activeShift"] = *anytime;
    status["message"] = "Any time \u00b7 " + hours_text(shift_hours(*anytime)) + " scheduled";
    return status;
  }

  // When windows overlap, the first active shift in list order is chosen.
  auto active = std::find_if(shifts.begin(), shifts.end(),
                             [](const json& s) { return s["isActiveNow"].get<bool>(); });
  if (active == shifts.end()) {
    status["canRecordNow"] = false;
    status["blockedReason"] = "outside_window";
    status["activeShift"] = nullptr;
    // Takes the first shift in list order that starts after now. With 09:00-12:00 and 13:00-17:00
    // at 12:30, minute 780 is past 750, so the message names 1:00 PM.
    auto next = std::find_if(shifts.begin(), shifts.end(), [&](const json& s) {
      auto start = clock_of(s, "startTime");
      return start && *start > clock.minutes;
    });
    if (next != shifts.end()) {
      status["message"] = "Your shift starts at " + format_clock(*clock_of(*next, "startTime")) +
                          ". Contact your manager if this looks wrong.";
    } else {
      // back() is valid because the empty list has already returned above.
      auto end = clock_of(shifts.back(), "endTime");
      status["message"] =
          "Your shift ended at " + (end ? format_clock(*end) : std::string("end of day")) + ".";
    }
    return status;
  }

  status["canRecordNow"] = true;
  status["blockedReason"] = nullptr;
  status["activeShift"] = *active;
  status["message"] = window_text(*active) + " \u00b7 " + hours_text(shift_hours(*active)) + " scheduled";
  return status;
}

json quota_view(const json& account, long long used_seconds) {
  const json* quota = member(account, "quota");
  if (!quota || !quota->is_object()) return nullptr;
  json out;
  long long daily = value_or<long long>(*quota, "dailySeconds", 0);
  out["dailySeconds"] = daily;
  out["usedSeconds"] = used_seconds;
  // A configured remainder replaces the calculation and is passed on even if negative. Without it,
  // 28800 daily seconds less 3600 used leaves 25200, and overuse stops at 0.
  if (const json* fixed = member(*quota, "remainingSeconds"); fixed && fixed->is_number()) {
    out["remainingSeconds"] = fixed->get<long long>();
  } else {
    out["remainingSeconds"] = std::max(0LL, daily - used_seconds);
  }
  out["allowsOvertime"] = value_or<bool>(*quota, "allowsOvertime", false);
  return out;
}

json account_view(const json& account, const LocalClock& clock, long long used_seconds) {
  // Stands in for absent sections. value_or and member treat it as having no members, so the
  // defaults below apply; being static, it outlives the references bound to it.
  static const json kNull;
  const json& profile = member(account, "profile") ? account["profile"] : kNull;
  const json& drive = member(account, "drive") ? account["drive"] : kNull;
  const json& recording = member(account, "recording") ? account["recording"] : kNull;
  const json& schedule = member(account, "schedule") ? account["schedule"] : kNull;
  const std::string email = value_or<std::string>(account, "email", "");

  bool unscheduled = value_or<bool>(account, "unscheduledAllowed", false);
  json todays = shifts_for_day(member(account, "shifts") ? account["shifts"] : json::array(), clock.date);
  json status = evaluate_shifts(todays, clock, unscheduled);
  json quota = quota_view(account, used_seconds);

  // Reasons that do not depend on the time of day come first.
  json base_reason = nullptr;
  json base_message = nullptr;
  bool drive_connected = value_or<bool>(drive, "connected", false);
  // The first match wins: an account-level block, then an unconnected drive, then a full one. An
  // absent drive section counts as not connected.
  if (const json* r = member(recording, "blockedReason"); r && r->is_string()) {
    base_reason = *r;
    base_message = value_or<std::string>(recording, "message", "Recording is disabled for this account.");
  } else if (!drive_connected) {
    base_reason = "drive_not_connected";
    base_message = "Connect Google Drive in the web app before recording.";
  } else if (value_or<bool>(drive, "storageFull", false)) {
    base_reason = "storage_full";
    base_message = "Your Google Drive storage is full. Free up space to keep recording.";
  }

  const json& active = status["activeShift"];
  // Spent quota does not block when overtime is allowed, when the active shift is any-time, or on
  // a day without shifts where unscheduled recording is allowed.
  bool exhausted = quota.is_object() && quota["remainingSeconds"].get<long long>() <= 0 &&
                   !quota["allowsOvertime"].get<bool>() &&
                   !(active.is_object() && active.value("isAnytime", false)) &&
                   !status.value("unscheduledAllowed", false);
  bool can_record = status["canRecordNow"].get<bool>();

  json rec;
  rec["allowed"] = base_reason.is_null() && can_record && !exhausted;
  // The reported reason follows a fixed precedence: base reason, then quota, then shift status.
  // With the quota spent outside the shift window, the client therefore sees "quota_exceeded" and
  // not "outside_window".
  if (!base_reason.is_null()) {
    rec["blockedReason"] = base_reason;
    rec["message"] = base_message;
  } else if (exhausted) {
    rec["blockedReason"] = "quota_exceeded";
    rec["message"] = "Shift recording limit reached. No remaining recordable time.";
  } else {
    rec["blockedReason"] = status["blockedReason"];
    rec["message"] = status["message"];
  }
  rec["quality"] = value_or<std::string>(recording, "quality", "balanced");
  json preset = {{"width", 1280}, {"height", 720}, {"fps", 5}, {"crf", 28}, {"label", "Recommended"}};
  // Configured keys overlay the defaults one by one: a preset of just {"fps": 10} keeps the width
  // at 1280.
  if (const json* p = member(recording, "preset"); p && p->is_object()) preset.update(*p);
  rec["preset"] = preset;
  rec["allowIdleRecording"] = value_or<bool>(recording, "allowIdleRecording", false);

  json profile_email = value_or<std::string>(profile, "email", email);
  json view;
  view["user"] = {{"id", value_or<std::string>(account, "userId", "")}, {"email", email}};
  view["profile"] = {{"id", value_or<std::string>(profile, "id", "")},
                     {"email", profile_email},
                     {"firstName", value_or<std::string>(profile, "firstName", "")},
                     {"lastName", value_or<std::string>(profile, "lastName", "")}};
  view["drive"] = {{"connected", drive_connected},
                   {"googleAccountEmail", member(drive, "googleAccountEmail") ? drive["googleAccountEmail"] : json(nullptr)}};
  view["recording"] = rec;
  json sched = {{"useAgencyTimezone", false}, {"timezone", "UTC"}, {"timezoneLabel", "Local device time"}};
  if (schedule.is_object()) {
    for (const char* key : {"useAgencyTimezone", "timezone", "timezoneLabel"}) {
      if (const json* v = member(schedule, key)) sched[key] = *v;
    }
  }
  view["schedule"] = sched;
  view["shift"] = status;
  view["quota"] = quota;
  return view;
}

// `view` must come from account_view: the const lookups below need `quota` and `shift.activeShift`
// to exist, though either may be null.
json max_record_seconds(const json& view, const LocalClock& clock) {
  std::optional<long long> limit;
  const json& quota = view["quota"];
  if (quota.is_object()) limit = std::max(0LL, quota["remainingSeconds"].get<long long>());
  const json& active = view["shift"]["activeShift"];
  if (active.is_object() && !active.value("isAnytime", false)) {
    if (auto end = clock_of(active, "endTime")) {
      long long until_end = std::max(0LL, static_cast<long long>(*end - clock.minutes) * 60);
      // The tighter limit applies: at 16:50 with an end of 17:00, (1020 - 1010) * 60 = 600 seconds
      // beats a remaining quota of 3600. Without a quota the window alone decides.
      limit = limit ? std::min(*limit, until_end) : until_end;
    }
  }
  if (!limit) return nullptr;
  return *limit;
}

}  // namespace devservice::schedule
