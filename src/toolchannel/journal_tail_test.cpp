#include "toolchannel/journal_tail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/json_inside.h"
#include "toolchannel/toolchannel_test_util.h"

namespace toolchannel {
namespace {

class JournalTailTest : public testing::ToolServerTest {};

// A journal growing by pieces (whole lines, torn lines finished later,
// blank and CRLF lines, lines longer than a read block or than the block
// limit) is read by JournalTail and by TailJSONL after every piece: the
// same lines and the same lengths consumed, for several block limits.
TEST_F(JournalTailTest, GivesTheLinesAndLengthsOfTailJSONL) {
  std::mt19937 rng(28);
  const std::string pieces[] = {
      "{\"tool\":\"exec\",\"ok\":true}\n",
      "{\"tool\":\"wri",
      "te\",\"path\":\"a\"}\n",
      "\n",
      "  \r\n",
      "{\"tool\":\"read\"}\r\n",
      std::string(300, 'x'),
      std::string(70000, 'y') + "\n",
      std::string(200000, 'z'),
      "\n\n\n",
  };
  for (int64_t block : {int64_t{64}, int64_t{1000}, int64_t{100000}, kTailBlock}) {
    const std::string path = tmp_ + "/tail-" + std::to_string(block) + ".jsonl";
    testing::WriteText(path, "");
    JournalTail tail;
    int64_t old_offset = 0, new_offset = 0;
    for (int step = 0; step < 60; ++step) {
      std::ofstream(path, std::ios::app | std::ios::binary) << pieces[rng() % std::size(pieces)];
      // Drained after some pieces only, so that several lines pile up.
      if (rng() % 3 == 0) continue;
      for (int round = 0; round < 3; ++round) {
        auto [want_text, want_len] = TailJSONL(path, old_offset, block);
        std::string got_text;
        const int64_t got_len = tail.Each(
            path, new_offset,
            [&](std::string_view line, std::string_view buffer) {
              ASSERT_GE(line.data(), buffer.data());
              ASSERT_LE(line.data() + line.size() + base::kJsonReadAhead, buffer.data() + buffer.size());
              got_text.append(line).push_back('\n');
            },
            block);
        ASSERT_EQ(got_text, want_text) << "block " << block << " step " << step;
        ASSERT_EQ(got_len, want_len) << "block " << block << " step " << step;
        old_offset += want_len;
        new_offset += got_len;
      }
    }
  }
  int calls = 0;
  EXPECT_EQ(JournalTail().Each(tmp_ + "/missing", 0, [&](std::string_view, std::string_view) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace toolchannel
