#pragma once
// Which addresses the page may have the desktop open.
#include <optional>
#include <string>

namespace korvelle {

// Nothing for a web (https, http) or e-mail (mailto) address, in any letter case; the
// error text for anything else. The desktop's launcher would otherwise open local
// files (file://), run handlers of other schemes or start programs (.desktop files)
// on the page's word.
std::optional<std::string> check_openable_url(const std::string& url);

}  // namespace korvelle
