#include <gtest/gtest.h>

#include <string>

#include "filesync/keys.h"

namespace filesync {
namespace {

const std::string kBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n";

TEST(PrivateKeySniff, KeyFormatsAndLookAlikes) {
  struct Case {
    const char* name;
    std::string content;
    bool key;
  };
  const Case cases[] = {
      {"pkcs8", "-----BEGIN PRIVATE KEY-----\n" + kBody + "-----END PRIVATE KEY-----\n", true},
      {"rsa", "-----BEGIN RSA PRIVATE KEY-----\n" + kBody + "-----END RSA PRIVATE KEY-----\n", true},
      {"ec with crlf and indent", "  -----BEGIN EC PRIVATE KEY-----\r\n" + kBody + "  -----END EC PRIVATE KEY-----\r\n",
       true},
      {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----",
       true},
      {"encrypted pkcs8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + kBody + "-----END ENCRYPTED PRIVATE KEY-----\n",
       true},
      {"pgp secret key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n",
       true},
      {"key inside other text", "notes\n\n-----BEGIN PRIVATE KEY-----\n" + kBody + "-----END PRIVATE KEY-----\nmore",
       true},
      {"public key", "-----BEGIN PUBLIC KEY-----\n" + kBody + "-----END PUBLIC KEY-----\n", false},
      {"certificate", "-----BEGIN CERTIFICATE-----\n" + kBody + "-----END CERTIFICATE-----\n", false},
      {"only blank lines inside", "-----BEGIN PRIVATE KEY-----\n\n   \n-----END PRIVATE KEY-----\n", false},
      {"no closing line", "-----BEGIN PRIVATE KEY-----\n" + kBody, false},
      {"markdown rule", "title\n-----\ntext about a private key\n", false},
      {"json key on one line",
       R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"})",
       true},
      {"json member in capitals", "{\n  \"PRIVATE_KEY\" :\t\"-----BEGIN RSA PRIVATE KEY-----\\nAAA\"\n}", true},
      {"json signing key unterminated", R"({"signing_key": "-----begin private key----- abc)", true},
      {"json escaped quote before the key", R"({"private_key":"x\"y -----BEGIN PRIVATE KEY-----"})", true},
      {"json other member", R"({"public_key":"-----BEGIN PRIVATE KEY-----"})", false},
      {"json value without key block", R"({"private_key":"-----BEGIN CERTIFICATE-----"})", false},
      {"json member is not a string", R"({"private_key": 12, "x": "-----BEGIN PRIVATE KEY-----"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsPrivateKeyMaterial(c.content), c.key) << c.name;
}

}  // namespace
}  // namespace filesync
