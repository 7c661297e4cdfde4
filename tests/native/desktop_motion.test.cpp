// What the desktop's animation settings mean for the recording frame's pulse, as the
// settings portal sends them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording_indicator/desktop_motion.h"

namespace dm = korvelle::recording_indicator::desktop_motion;

namespace {

constexpr const char* kGnome = "org.gnome.desktop.interface";
constexpr const char* kKde = "org.kde.kdeglobals.KDE";

// Names the type along with the value for failure messages, because the same zero can arrive as
// "int 0", "double 0.000000" or "text "0"", and the result may depend on which it was. std::visit
// needs a call operator that accepts whatever the variant holds, so a new alternative needs one
// here.
std::string describe(const dm::Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "nothing"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return "int " + std::to_string(i); }
    std::string operator()(double d) const { return "double " + std::to_string(d); }
    std::string operator()(const std::string& s) const { return "text \"" + s + "\""; }
  } visit;
  return std::visit(visit, v);
}

TEST(DesktopMotion, OneSettingsValue) {
  // reduce has three states: true asks for less motion, false says that motion is fine, and
  // nullopt means the value says nothing.
  struct Case {
    const char* name_space;
    const char* key;
    dm::Value value;
    std::optional<bool> reduce;
  };
  // Integers and strings are written with their exact types, since a bare literal could select
  // another alternative of the variant and the row would test the wrong type. Text must be a
  // number as a whole: " 0.0 " passes with its spaces, while "0x" says nothing despite its leading
  // zero.
  const std::vector<Case> cases = {
      // GNOME: animations off asks for less motion.
      {kGnome, "enable-animations", false, true},
      {kGnome, "enable-animations", true, false},
      {kGnome, "enable-animations", std::monostate{}, std::nullopt},
      {kGnome, "enable-animations", std::string("false"), std::nullopt},
      {kGnome, "enable-animations", std::int64_t{0}, std::nullopt},
      // KDE: a duration factor of 0 (animations instant) asks for less motion, in
      // whatever number form it arrives.
      {kKde, "AnimationDurationFactor", 0.0, true},
      {kKde, "AnimationDurationFactor", std::int64_t{0}, true},
      {kKde, "AnimationDurationFactor", std::string("0"), true},
      {kKde, "AnimationDurationFactor", std::string(" 0.0 "), true},
      {kKde, "AnimationDurationFactor", 1.0, false},
      {kKde, "AnimationDurationFactor", 0.125, false},
      {kKde, "AnimationDurationFactor", std::int64_t{2}, false},
      {kKde, "AnimationDurationFactor", std::string("0.5"), false},
      {kKde, "AnimationDurationFactor", std::string(""), std::nullopt},
      {kKde, "AnimationDurationFactor", std::string("fast"), std::nullopt},
      {kKde, "AnimationDurationFactor", std::string("0x"), std::nullopt},
      {kKde, "AnimationDurationFactor", -1.0, std::nullopt},
      {kKde, "AnimationDurationFactor", false, std::nullopt},
      {kKde, "AnimationDurationFactor", std::monostate{}, std::nullopt},
      // Keys of the other namespace, or others of the same, say nothing.
      {kKde, "enable-animations", false, std::nullopt},
      {kGnome, "AnimationDurationFactor", 0.0, std::nullopt},
      {kGnome, "gtk-enable-animations", false, std::nullopt},
      {"org.freedesktop.appearance", "color-scheme", std::int64_t{0}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dm::asks_to_reduce(c.name_space, c.key, c.value), c.reduce) << c.name_space << " " << c.key << " = " << describe(c.value);
}

// Answers and changes in the order they arrive, with whether each turned reduced motion
// on or off and where it stands after it.
TEST(DesktopMotion, AnswersAndChangesInTurn) {
  // One message and what must follow it. turned is the result of hear(): whether the overall
  // preference changed, not whether this setting did. reduce is the preference afterwards.
  struct Heard {
    const char* name_space;
    const char* key;
    dm::Value value;
    bool turned;
    bool reduce;
  };
  struct Case {
    const char* name;
    std::vector<Heard> heard;
  };
  // The two desktops are remembered separately and either one is enough. In the four-step case
  // KDE's 0.0 turns reduction on, and GNOME's false adds a second request without a change. KDE's
  // 1.0 then withdraws the first, but GNOME still asks, so nothing turns until GNOME's true
  // removes the last request.
  const std::vector<Case> cases = {
      {"no answer", {}},
      {"GNOME off, then on again",
       {{kGnome, "enable-animations", false, true, true}, {kGnome, "enable-animations", true, true, false}}},
      {"GNOME's default with KDE's factor 0 (both portals installed)",
       {{kGnome, "enable-animations", true, false, false}, {kKde, "AnimationDurationFactor", std::string("0"), true, true}}},
      {"either asking is enough; the other turning on changes nothing",
       {{kKde, "AnimationDurationFactor", 0.0, true, true},
        {kGnome, "enable-animations", false, false, true},
        {kKde, "AnimationDurationFactor", 1.0, false, true},
        {kGnome, "enable-animations", true, true, false}}},
      {"a setting removed (no value) no longer asks",
       {{kGnome, "enable-animations", false, true, true}, {kGnome, "enable-animations", std::monostate{}, true, false}}},
      {"an unreadable change no longer asks",
       {{kKde, "AnimationDurationFactor", 0.0, true, true}, {kKde, "AnimationDurationFactor", std::string("?"), true, false}}},
      {"the same answer twice turns nothing",
       {{kGnome, "enable-animations", false, true, true}, {kGnome, "enable-animations", false, false, true}}},
      {"other settings are ignored",
       {{"org.freedesktop.appearance", "color-scheme", std::int64_t{1}, false, false},
        {kGnome, "cursor-size", std::int64_t{0}, false, false}}},
  };
  for (const auto& c : cases) {
    // A new Preference for each case, because it carries what it heard from one step to the next.
    dm::Preference p;
    // Before hearing anything the preference must be off; for the "no answer" case, which has no
    // steps, this is the whole test.
    EXPECT_FALSE(p.reduce()) << c.name;
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
      const auto& h = c.heard[i];
      // hear() has to run before reduce() is read, and the steps must keep their order, since each
      // expectation builds on the messages before it.
      EXPECT_EQ(p.hear(h.name_space, h.key, h.value), h.turned) << c.name << ", step " << i;
      EXPECT_EQ(p.reduce(), h.reduce) << c.name << ", step " << i;
    }
  }
}

}  // namespace
