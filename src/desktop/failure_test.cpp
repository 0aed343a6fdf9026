/*
 * Pins down the error fields and the byte-exact cut of command output, along with the one-line
 * forms of a failure, Message and FirstLine. Expected answers are mostly written out as literal
 * text.
 */
#include "desktop/failure.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "desktop/bridge.h"

namespace desktop {
namespace {

TEST(ErrFields, CodesTextsAndTheCutOfTheOutput) {
  const std::string k4000(4000, 'x');
  struct Case {
    const char* name;
    std::string prefix;
    Failure failure;
    std::string output;
    std::string want;
  } cases[] = {
      {"coded with args", "err", Coded("not_json", {"runtimes --json", "bad"}), "",
       R"({"err_code":"not_json","err_args":["runtimes --json","bad"]})"},
      {"coded without args: no args field", "error", Coded("cli_not_found"), "", R"({"error_code":"cli_not_found"})"},
      {"plain text only", "error", Plain("exit status 3"), "boom", R"({"error":"exit status 3","out":"boom"})"},
      {"blank output adds nothing", "err", {}, " \n\t ", "{}"},
      {"success with output", "err", {}, "ok", R"({"out":"ok"})"},
      {"4000 bytes whole", "err", {}, k4000, "{\"out\":\"" + k4000 + "\"}"},
      {"4001 bytes cut", "err", {}, k4000 + "y", "{\"out\":\"" + k4000 + "…\"}"},
  };
  for (const auto& c : cases) {
    // Comparing the written text also fixes the order of the fields and shows that no extra one
    // slips in.
    EXPECT_EQ(base::WriteJson(ErrFields(c.prefix, c.failure, c.output)), c.want) << c.name;
  }
}

TEST(ErrFields, TheCutCountsBytesAndNeverSplitsACharacter) {
  // Three-byte characters: byte 4000 falls inside the 1334th.
  std::string out;
  // 4200 bytes in all. 1333 whole characters take 3999 bytes and a further one would end at 4002,
  // so the cut keeps 3999.
  for (int i = 0; i < 1400; ++i) out += "中";
  const std::string cut = CutOutput(out);
  EXPECT_EQ(cut.size(), 3999u + std::string("…").size());
  EXPECT_TRUE(base::ValidUTF8(cut));
  // The answer is valid JSON that reads back to the cut text.
  auto back = base::ParseJson(base::WriteJson(ErrFields("err", {}, out)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["out"], cut);
  // Four bytes hold one whole character and a third of the next, which is dropped.
  EXPECT_EQ(CutText("中文", 4), "中…");
}

TEST(Failure, MessageJoinsArguments) {
  EXPECT_EQ(Coded("a").Message(), "a");
  EXPECT_EQ(Coded("a", {"x", "y"}).Message(), "a: x | y");
  EXPECT_EQ(Plain("boom").Message(), "boom");
}

TEST(FirstLine, FirstNonBlankLineElseTheFailureElseNoOutput) {
  // Blank lines are skipped and the spaces around the word are trimmed.
  EXPECT_EQ(FirstLine("\n  \n  word  \nnext", {}), "word");
  EXPECT_EQ(FirstLine("", Plain("exit status 1")), "exit status 1");
  EXPECT_EQ(FirstLine("", {}), "(no output)");
}

}  // namespace
}  // namespace desktop
