// The main window's allow-list, built from the build settings: the app's own pages, the
// back end's origin and Google's sign-in pages, compared as canonical origins.
#include "url_policy.h"

#include <gtest/gtest.h>

namespace korvelle {
namespace {

TEST(UrlPolicy, OriginsAreCanonicalAndAddressesWithoutOneHaveNone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"korvelle://app/auth/callback?code=1", "korvelle://app"},
      {"korvelle://app", "korvelle://app"},
      {"https://Project.Supabase.co/auth/v1/authorize", "https://project.supabase.co"},
      {"HTTPS://accounts.google.com:443/o/oauth2/v2/auth", "https://accounts.google.com"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://x.example:8443#frag", "https://x.example:8443"},
      {"http://[::1]:3000/x", "http://[::1]:3000"},
      // Someone else's host behind user information, a bad port, no authority.
      {"https://accounts.google.com@evil.example/", std::nullopt},
      {"https://accounts.google.com:443@evil.example/", std::nullopt},
      {"https://project.supabase.co:99999/", std::nullopt},
      {"https://project.supabase.co:44x/", std::nullopt},
      {"https://evil.example\\@accounts.google.com/", std::nullopt},
      {"https://", std::nullopt},
      {"mailto:someone@korvelle.app", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      {"://host", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(UrlPolicy, TheMainWindowShowsTheAppTheBackEndAndGoogleSignInOnly) {
  using List = std::vector<std::string>;
  EXPECT_EQ(main_window_origins("https://abcd.supabase.co/", "accounts.google.com"),
            (List{"korvelle://app", "https://abcd.supabase.co", "https://accounts.google.com"}));
  EXPECT_EQ(main_window_origins("http://127.0.0.1:3000", "accounts.google.com"),
            (List{"korvelle://app", "http://127.0.0.1:3000", "https://accounts.google.com"}));
  // No back end configured, or one that names no web origin; no Google host.
  EXPECT_EQ(main_window_origins("", "accounts.google.com"), (List{"korvelle://app", "https://accounts.google.com"}));
  EXPECT_EQ(main_window_origins("file:///etc", ""), (List{"korvelle://app"}));
  EXPECT_EQ(main_window_origins("javascript://x.example/", "accounts.google.com@evil.example"), (List{"korvelle://app"}));
}

}  // namespace
}  // namespace korvelle
