// Access-token signing: base64url, HS256 signatures and what verification refuses.

#include "jwt.h"

#include <gtest/gtest.h>

namespace devservice::jwt {
namespace {

TEST(Jwt, Base64UrlMatchesTheStandardVectors) {
  // The plain texts of one to six bytes cover each remainder modulo three, so the unpadded endings
  // of two and three characters both occur. The last pair checks the alphabet: bytes fb ff split
  // into the 6-bit values 62, 63 and 60, which give "-", "_" and "8", where plain base64 would
  // write "+/8=".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64url_encode(plain), encoded);
    EXPECT_EQ(base64url_decode(encoded), plain);
  }
  // Padding is never written by the encoder but is accepted on input.
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
  EXPECT_FALSE(base64url_decode("Zm9v+"));
  // One character carries six bits, less than a byte, so the decoder answers no value instead of
  // an empty string.
  EXPECT_FALSE(base64url_decode("Z"));
}

TEST(Jwt, VerifiesOnlyTokensSignedWithTheSecretUnderHs256) {
  const std::string secret(40, 's');
  nlohmann::json claims = {{"sub", "usr_ada"}, {"exp", 2000000000}};
  auto token = sign(claims, secret);
  EXPECT_EQ(verify(token, secret), claims);

  // The valid token is taken apart so that the forged ones below can reuse its real parts.
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1);
  std::string payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string signature = token.substr(dot2 + 1);
  std::string other_payload = base64url_encode(R"({"sub":"usr_ben","exp":2000000000})");
  std::string none_header = base64url_encode(R"({"alg":"none","typ":"JWT"})");
  const std::string refused[] = {
      sign(claims, std::string(40, 't')),                     // another secret
      header + "." + other_payload + "." + signature,         // changed claims
      none_header + "." + payload + ".",                      // unsigned
      none_header + "." + payload + "." + signature,          // other algorithm named
      header + "." + payload,                                 // two parts
      token + ".x",                                           // four parts
      header + ".!!!." + signature,                           // not base64url
      "", "...", "not a token",
  };
  for (const auto& t : refused) EXPECT_FALSE(verify(t, secret)) << t;
  // A signed payload that is not an object is refused too.
  EXPECT_FALSE(verify(sign(nlohmann::json::array(), secret), secret));
}

}  // namespace
}  // namespace devservice::jwt
