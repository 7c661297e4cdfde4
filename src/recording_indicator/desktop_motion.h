#pragma once
// What a desktop's animation settings say about motion, as its settings portal sends
// them: GNOME turns animations off with enable-animations false, KDE with an animation
// duration factor of 0. The recording frame stands still while either asks for it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvelle::recording_indicator::desktop_motion {

// One setting's value as it arrived: nothing (not set, not answered), a boolean, a
// whole number, a real number or a text (KDE's portal sends some numbers as text).
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct Setting {
  std::string_view name_space;
  std::string_view key;
};

// The settings read, in the portal's namespaces.
inline constexpr std::array<Setting, 2> kSettings{{
    {"org.gnome.desktop.interface", "enable-animations"},
    {"org.kde.kdeglobals.KDE", "AnimationDurationFactor"},
}};

// Whether one setting asks for reduced motion: true or false, or nothing said (another
// setting, no value, a value of a type or range the setting never has).
std::optional<bool> asks_to_reduce(std::string_view name_space, std::string_view key, const Value& value);

// What the desktop said so far, setting by setting: motion is reduced while any of
// them asks for it; a setting not heard of (or unreadable) says nothing.
class Preference {
 public:
  // Takes one answer or change; true when it turns reduced motion on or off.
  bool hear(std::string_view name_space, std::string_view key, const Value& value);
  bool reduce() const;

 private:
  std::array<std::optional<bool>, kSettings.size()> said_{};
};

}  // namespace korvelle::recording_indicator::desktop_motion
