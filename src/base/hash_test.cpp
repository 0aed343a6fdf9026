#include "base/hash.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  // After a digest the object starts over.
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
}

}  // namespace
}  // namespace base
