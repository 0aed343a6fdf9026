#include "desktop/failure.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(base::WriteJson(ErrFields(c.prefix, c.failure, c.output)), c.want) << c.name;
  }
}

TEST(ErrFields, TheCutCountsBytesNotCharacters) {
  // 1999 two-byte characters and one more: the cut falls inside a character.
  std::string out;
  for (int i = 0; i < 2001; ++i) out += "é";
  EXPECT_EQ(CutOutput(out).size(), 4000u + std::string("…").size());
}

TEST(Failure, MessageJoinsArguments) {
  EXPECT_EQ(Coded("a").Message(), "a");
  EXPECT_EQ(Coded("a", {"x", "y"}).Message(), "a: x | y");
  EXPECT_EQ(Plain("boom").Message(), "boom");
}

TEST(FirstLine, FirstNonBlankLineElseTheFailureElseNoOutput) {
  EXPECT_EQ(FirstLine("\n  \n  word  \nnext", {}), "word");
  EXPECT_EQ(FirstLine("", Plain("exit status 1")), "exit status 1");
  EXPECT_EQ(FirstLine("", {}), "(no output)");
}

}  // namespace
}  // namespace desktop
