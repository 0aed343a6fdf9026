/*
 * Checks SHA-256 and SHA-1 against known values, computed in one call, fed byte by byte, and
 * computed again on a reused object. All three ways must agree for each input.
 */
#include "platform/core/digest.h"

#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"

namespace platform {
namespace {

TEST(Digest, KnownDigestsInOneCallAndInPieces) {
  struct Case {
    DigestKind kind;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {DigestKind::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " " + c.hex);
    EXPECT_EQ(base::HexOfDigest(DigestOf(c.kind, c.data)), c.hex);
    Digest d(c.kind);
    // Empty data makes no Update call at all, so this also covers finishing an untouched digest.
    for (char ch : c.data) d.Update(std::string_view(&ch, 1));
    EXPECT_EQ(base::HexOfDigest(d.Finish()), c.hex);
    // Finishing starts a new, empty digest of the same kind.
    d.Update(c.data);
    // Bytes left over from the first round would change this result.
    EXPECT_EQ(base::HexOfDigest(d.Finish()), c.hex);
  }
}

}  // namespace
}  // namespace platform
