#pragma once

// The account view: today's shifts evaluated for the client's local day and
// time, the quota, and whether recording is allowed now. The evaluation is
// the same one the page repeats locally at every shift boundary, so the view
// it computes does not flip when the page re-evaluates it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace devservice::schedule {

using nlohmann::json;

// The client's local calendar day and time of day.
struct LocalClock {
  std::string date;  // "YYYY-MM-DD"
  int minutes = 0;   // since local midnight, 0..1439
};

// "HH:MM" (24-hour clock) to minutes since midnight.
std::optional<int> parse_clock(std::string_view text);

// Minutes since midnight as an English clock time: "9:00 AM", "12:30 PM".
std::string format_clock(int minutes);

// "1 hour", "8 hours", "7.5 hours".
std::string hours_text(double hours);

// True when `date` is a real calendar date written "YYYY-MM-DD".
bool valid_date(std::string_view date);

// True when a configured shift takes place on `date`. A shift may name a
// single `date`, a list of `days` ("mon".."sun"), or neither / "daily" for
// every day.
bool shift_applies_on(const json& shift, const std::string& date);

// Today's shifts in the form the client reads: `id`, `startTime`, `endTime`,
// `isAnytime`, `hours`, `breakMinutes`, in the configured order.
json shifts_for_day(const json& configured, const std::string& date);

// The `shift` status for today's shifts at local time `minutes`.
json evaluate_shifts(const json& todays, const LocalClock& clock, bool unscheduled_allowed);

// The quota object: `remainingSeconds`, `allowsOvertime`, `dailySeconds`,
// `usedSeconds`; null when the account has no quota.
json quota_view(const json& account, long long used_seconds);

// The whole account view answered by GET /api/desktop/me.
json account_view(const json& account, const LocalClock& clock, long long used_seconds);

// Seconds the recording opened now may last: the quota left, and for a
// shift with a window no longer than until its end. Null without a limit.
json max_record_seconds(const json& view, const LocalClock& clock);

}  // namespace devservice::schedule
