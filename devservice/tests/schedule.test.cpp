// The account view's shift status and recording permission for the
// client's local day and time.

#include "schedule.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace devservice::testing {
namespace {

using schedule::LocalClock;

// The hour between 13:00 and 14:00 belongs to neither shift; the tests use it as a time outside
// any window although the day has shifts.
json windowed() {
  return json::array({{{"id", "am"}, {"startTime", "09:00"}, {"endTime", "13:00"}, {"hours", 4}},
                      {{"id", "pm"}, {"startTime", "14:00"}, {"endTime", "18:00"}, {"hours", 4}}});
}

TEST(Schedule, ShiftStatusThroughTheDay) {
  // The minutes count from midnight. A null reason means recording is allowed, and a null active
  // means no shift is running; the two are independent, since unscheduled recording is allowed
  // with no active shift.
  struct Case {
    const char* name;
    json shifts;
    int minutes;
    bool unscheduled;
    bool can_record;
    json reason;
    json active;
    std::string message;
  };
  const json anytime = json::array({{{"id", "any"}, {"isAnytime", true}, {"hours", 1}}});
  // The window isn't read as running overnight: at 20:00, after its start, the shift is still not
  // active.
  const json broken = json::array({{{"id", "odd"}, {"startTime", "17:00"}, {"endTime", "09:00"}, {"hours", 2}}});
  const json open_ended = json::array({{{"id", "late"}, {"startTime", "08:00"}, {"hours", 2}}});
  // The start minute belongs to a shift and the end minute doesn't: 540 is inside 09:00-13:00 and
  // 780 is outside. Outside a window the message names the next shift's start, and only when none
  // is left does it name an end. At 780 that is already 2:00 PM, while at 1110 the last end, 6:00
  // PM, is shown.
  const Case cases[] = {
      {"before the first shift", windowed(), 8 * 60, false, false, "outside_window", nullptr,
       "Your shift starts at 9:00 AM. Contact your manager if this looks wrong."},
      {"in the morning shift", windowed(), 9 * 60, false, true, nullptr, "am", "9:00 AM \u2013 1:00 PM \u00b7 4 hours scheduled"},
      {"the end minute is outside", windowed(), 13 * 60, false, false, "outside_window", nullptr,
       "Your shift starts at 2:00 PM. Contact your manager if this looks wrong."},
      {"between shifts", windowed(), 13 * 60 + 30, false, false, "outside_window", nullptr,
       "Your shift starts at 2:00 PM. Contact your manager if this looks wrong."},
      {"after the last shift", windowed(), 18 * 60 + 30, false, false, "outside_window", nullptr,
       "Your shift ended at 6:00 PM."},
      {"no end time", open_ended, 9 * 60, false, false, "outside_window", nullptr, "Your shift ended at end of day."},
      {"end before start is never active", broken, 20 * 60, false, false, "outside_window", nullptr,
       "Your shift ended at 9:00 AM."},
      {"anytime", anytime, 23 * 60, false, true, nullptr, "any", "Any time \u00b7 1 hour scheduled"},
      {"no shift, unscheduled allowed", json::array(), 600, true, true, nullptr, nullptr,
       "No shift scheduled \u00b7 unscheduled recording allowed (8h regular, then OT)"},
      {"no shift", json::array(), 600, false, false, "no_shift", nullptr,
       "No shift scheduled for today. Contact your manager to get a shift assigned."},
  };
  for (const auto& c : cases) {
    auto s = schedule::evaluate_shifts(schedule::shifts_for_day(c.shifts, "2025-06-02"), {"2025-06-02", c.minutes},
                                       c.unscheduled);
    EXPECT_EQ(s["canRecordNow"], c.can_record) << c.name;
    EXPECT_EQ(s["blockedReason"], c.reason) << c.name;
    // With no shift running there is no object to take an id from, so that case is compared as
    // null.
    EXPECT_EQ(s["activeShift"].is_object() ? s["activeShift"]["id"] : json(nullptr), c.active) << c.name;
    EXPECT_EQ(s["message"], c.message) << c.name;
    EXPECT_EQ(s["hasShiftToday"], !c.shifts.empty()) << c.name;
    EXPECT_EQ(s["today"], "2025-06-02") << c.name;
    // The key is present only on days without a shift, whether its value is true or false.
    EXPECT_EQ(s.contains("unscheduledAllowed"), c.shifts.empty()) << c.name;
  }
}

// A shift with neither days nor date applies to every day, one with days to those weekdays, and
// one with date to that day alone. The matches keep the order of the account's list.
TEST(Schedule, ShiftsFollowTheirDays) {
  const json shifts = json::array({{{"id", "daily"}, {"startTime", "09:00"}, {"endTime", "10:00"}},
                                   {{"id", "mon-wed"}, {"days", {"mon", "wed"}}, {"isAnytime", true}},
                                   {{"id", "one-day"}, {"date", "2025-06-03"}, {"startTime", "12:00"}, {"endTime", "12:30"}}});
  auto ids = [&](const std::string& date) {
    std::vector<std::string> out;
    for (const auto& s : schedule::shifts_for_day(shifts, date)) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids("2025-06-02"), (std::vector<std::string>{"daily", "mon-wed"}));  // a Monday
  EXPECT_EQ(ids("2025-06-03"), (std::vector<std::string>{"daily", "one-day"}));
  EXPECT_EQ(ids("2025-06-04"), (std::vector<std::string>{"daily", "mon-wed"}));
  auto day = schedule::shifts_for_day(shifts, "2025-06-03");
  // 09:00 to 10:00 gives 1.0 and 12:00 to 12:30 gives 0.5, so the derived hours can be fractions.
  EXPECT_EQ(day[0]["hours"], 1.0) << "hours follow the window when not given";
  EXPECT_EQ(day[1]["hours"], 0.5);
}

TEST(Schedule, RecordingPermissionCombinesShiftQuotaAndDrive) {
  struct Case {
    const char* name;
    json patch;
    int minutes;
    bool allowed;
    json reason;
    std::string message;
  };
  // Each case changes one thing in an account that could otherwise record, so the table says
  // nothing about which reason wins when several apply. Allowed cases show the shift's own
  // message, and overtime lifts the quota block even with 0 seconds left.
  const Case cases[] = {
      {"in a shift with time left", json::object(), 600, true, nullptr, "9:00 AM \u2013 1:00 PM \u00b7 4 hours scheduled"},
      {"quota spent", {{"quota", {{"remainingSeconds", 0}}}}, 600, false, "quota_exceeded",
       "Shift recording limit reached. No remaining recordable time."},
      {"quota spent, overtime allowed", {{"quota", {{"remainingSeconds", 0}, {"allowsOvertime", true}}}}, 600, true, nullptr,
       "9:00 AM \u2013 1:00 PM \u00b7 4 hours scheduled"},
      {"Drive not connected", {{"drive", {{"connected", false}}}}, 600, false, "drive_not_connected",
       "Connect Google Drive in the web app before recording."},
      {"Drive full", {{"drive", {{"storageFull", true}}}}, 600, false, "storage_full",
       "Your Google Drive storage is full. Free up space to keep recording."},
      {"outside the window", json::object(), 13 * 60 + 30, false, "outside_window",
       "Your shift starts at 2:00 PM. Contact your manager if this looks wrong."},
  };
  for (const auto& c : cases) {
    json account = {{"email", "a@korvelle.test"},
                    {"drive", {{"connected", true}}},
                    {"shifts", windowed()},
                    {"quota", {{"dailySeconds", 3600}, {"allowsOvertime", false}}}};
    // A merge patch goes into nested objects, so setting remainingSeconds keeps dailySeconds at
    // 3600. An empty patch changes nothing.
    account.merge_patch(c.patch);
    auto view = schedule::account_view(account, {"2025-06-02", c.minutes}, 0);
    EXPECT_EQ(view["recording"]["allowed"], c.allowed) << c.name;
    EXPECT_EQ(view["recording"]["blockedReason"], c.reason) << c.name;
    EXPECT_EQ(view["recording"]["message"], c.message) << c.name;
  }
}

TEST(Schedule, MeFollowsTheClientClockHeaders) {
  DevService svc;
  auto t = svc.login();
  // The day and minute travel with each request, so the test can move through the day without
  // touching the machine's clock.
  auto at = [&](int minutes) { return svc.get("/api/desktop/me", desktop(t.access, "2025-06-02", minutes)).json(); };
  auto morning = at(9 * 60 + 15);
  EXPECT_TRUE(morning["recording"]["allowed"].get<bool>());
  EXPECT_EQ(morning["shift"]["activeShift"]["id"], "shift_am");
  auto lunch = at(13 * 60 + 30);
  EXPECT_FALSE(lunch["recording"]["allowed"].get<bool>());
  EXPECT_EQ(lunch["recording"]["blockedReason"], "outside_window");
  EXPECT_EQ(lunch["shift"]["message"], "Your shift starts at 2:00 PM. Contact your manager if this looks wrong.");
  // The preset is sent even while recording is blocked.
  EXPECT_EQ(lunch["recording"]["preset"],
            (json{{"width", 1280}, {"height", 720}, {"fps", 5}, {"crf", 28}, {"label", "Recommended"}}));
  EXPECT_EQ(lunch["schedule"]["useAgencyTimezone"], false);

  // Starting outside the window is refused with the view's message.
  auto start = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T13:30:00"}},
                        desktop(t.access, "2025-06-02", 13 * 60 + 30));
  EXPECT_EQ(start.status, 403);
  EXPECT_EQ(start.json()["error"], lunch["recording"]["message"]);

  // Late in a shift the recording may last until the shift ends.
  auto late = svc.post("/api/desktop/recordings/session-start", {{"shiftId", nullptr}, {"startedAt", "2025-06-02T17:50:00"}},
                       desktop(t.access, "2025-06-02", 17 * 60 + 50));
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(late.json()["recording"]["shiftId"], "shift_pm");
  EXPECT_EQ(late.json()["maxRecordSeconds"], 600);
}

TEST(Schedule, ControlChangesTheAccountAndTheUpdateAnswer) {
  DevService svc;
  auto t = svc.login();
  // The patch takes effect on the next request with the token already issued; no new login is
  // needed. The answer shows the account without its password hash.
  auto patched = svc.post("/__control/account", {{"email", kAdaEmail}, {"patch", {{"drive", {{"connected", false}}}}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_FALSE(patched.json().contains("passwordHash"));
  auto me = svc.get("/api/desktop/me", desktop(t.access)).json();
  EXPECT_EQ(me["recording"]["blockedReason"], "drive_not_connected");
  EXPECT_EQ(me["drive"]["connected"], false);

  // Only the named platform changes: windows keeps its version below. The download URL is a string
  // although this call sends none.
  EXPECT_EQ(svc.post("/__control/update", {{"platform", "mac"}, {"version", "0.3.0"}, {"forceUpdate", true}}).status, 200);
  auto mac = svc.get("/api/desktop/update?platform=mac").json();
  EXPECT_EQ(mac["version"], "0.3.0");
  EXPECT_EQ(mac["forceUpdate"], true);
  EXPECT_TRUE(mac["downloadUrl"].is_string());
  EXPECT_EQ(svc.get("/api/desktop/update?platform=windows").json()["version"], "0.2.22");
}

TEST(Schedule, UpdateFlagsSetTheAnswer) {
  // The start flags apply to both platforms, unlike the control call, which names one.
  DevService svc({"--update-version", "0.2.30", "--force-update"});
  for (const char* platform : {"mac", "windows"}) {
    auto a = svc.get(std::string("/api/desktop/update?platform=") + platform).json();
    EXPECT_EQ(a["version"], "0.2.30") << platform;
    EXPECT_EQ(a["forceUpdate"], true) << platform;
  }
}

TEST(Schedule, SampleSeedSignsInAndCanRecordAtAnyHour) {
  // The path comes from a macro. If the file can't be read, json::parse throws and the test fails
  // before a service is started.
  std::ifstream in(KORVELLE_DEVSERVICE_SAMPLE_SEED);
  DevService svc({}, json::parse(in));
  auto t = svc.login("dana.reyes@korvelle.test", "korvelle-dev-1");
  // The first minute of the day, 10:00 and the last minute, 23:59, on a Saturday, so a seed with
  // only weekday or daytime shifts would fail.
  for (int minutes : {0, 600, 1439}) {
    auto me = svc.get("/api/desktop/me", desktop(t.access, "2025-06-07", minutes)).json();
    EXPECT_TRUE(me["recording"]["allowed"].get<bool>()) << minutes;
    EXPECT_TRUE(me["drive"]["connected"].get<bool>());
  }
}

}  // namespace
}  // namespace devservice::testing
