/*
 * Checks ClassifyFailure in two ways: a table of texts compares only the kind, covering letter
 * case, blank input and a prefix with and without its trailing blank, while a second test compares
 * whole advice texts.
 */
#include "vocab/failure_kind.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(FailureKind, Table) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {
      {"Error: HIT YOUR USAGE LIMIT", "quota"},
      {"runtime_spawn_failed: exit 1", "runtime_spawn_failed"},
      {"RUNTIME_SPAWN_FAILED: exit 1", "runtime_spawn_failed"},
      {"all fine", ""},
      {"   \n", ""},
      {"cancelled by you. and usage limit", "cancelled"},  // row order decides
      {"执行超过 30m0s 上限，已中止", "timeout"},
      {"perm_gate_unavailable: no gate", "perm_gate_unavailable"},
      {"perm_gate_unavailable:x", ""},  // the needle ends in a blank
      {"runtime_unavailable: claude,codex", "no_runtime"},
      {"Runtime 退出异常: exit status 2", "runtime"},
      {"执行在本会话被拒绝", "exec_denied"},
  };
  // Streams the input because rows that expect the same kind, such as the two runtime_spawn_failed
  // ones, would otherwise fail with alike messages.
  for (const auto& c : cases) EXPECT_EQ(ClassifyFailure(c.text).kind, c.kind) << c.text;
}

TEST(FailureKind, NextStepTexts) {
  EXPECT_EQ(ClassifyFailure("permission denied for tool Bash").next_step,
            "Turn on the \"Run scripts / commands\" permission, then send it again.");
  EXPECT_EQ(ClassifyFailure("queued_timeout: 1h").next_step,
            "Nothing ever picked it up. Check that `vantrel run` is actually running on the machine that should do "
            "this work, then send it again.");
  // Unmatched text must leave the advice empty as well as the kind.
  EXPECT_EQ(ClassifyFailure("nothing").next_step, "");
}

}  // namespace
}  // namespace vocab
