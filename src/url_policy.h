#pragma once
// Which addresses the page may have the desktop open, and which the main window may
// show itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelle {

// Nothing for a web (https, http) or e-mail (mailto) address, in any letter case; the
// error text for anything else. The desktop's launcher would otherwise open local
// files (file://), run handlers of other schemes or start programs (.desktop files)
// on the page's word.
std::optional<std::string> check_openable_url(const std::string& url);

// The origin of an absolute address with an authority, "scheme://host[:port]": scheme
// and host in lower case, the default port of http (80) and https (443) left out.
// Nothing for an address without one, with user information or with a malformed port.
std::optional<std::string> origin_of(std::string_view url);

// The origins the main window may show: the app's own pages (korvelle://app) and the
// road of a Google sign-in, the back end's project address (`backend_url`, none when
// empty or without an origin) and Google's sign-in pages (https on
// `google_sign_in_host`). Every other address opens in the user's browser.
std::vector<std::string> main_window_origins(std::string_view backend_url, std::string_view google_sign_in_host);

}  // namespace korvelle
