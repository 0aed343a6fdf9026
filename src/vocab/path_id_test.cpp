/*
 * Checks CheckPathID with ordinary ids, one of them non-ASCII, and with ids it must refuse.
 */
#include "vocab/path_id.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(PathID, AcceptsOrdinaryIdsAndRefusesPathTricks) {
  for (const char* ok : {"0f8fad5b-d9cb-469f-a165-70867728950e", "ws_1", "cli-host.local", "任务1"}) {
    EXPECT_TRUE(CheckPathID("id", ok).ok()) << ok;
  }
  // The literals are split before the last b because it would otherwise be read as another hex
  // digit.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a?b", "a#b", "a%2f", "a b", "a\tb", "a\nb",
                          "a\x7f", "a\xc2\xa0" "b", "a\xe3\x80\x80" "b"}) {
    base::Error e = CheckPathID("工作区 ID", bad);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(e.kind(), "invalid_id");
    EXPECT_EQ(e.message().rfind("工作区 ID ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace vocab
