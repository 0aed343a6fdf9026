/*
 * Checks the arguments and notes for switching off native tools, with the real Claude adapter and
 * a table-driven one. The fixture publishes a registry whose claude row builds that adapter,
 * because the denial code finds the kind by building adapters and comparing names. The expected
 * texts are written out in full, so a change of wording or tool order must be made here too.
 */
#include "runtimes/native_denial.h"

#include <gtest/gtest.h>

#include "runtimes/claude_adapter.h"
#include "runtimes/registry.h"
#include "runtimes/spec_adapter.h"

namespace runtimes {
namespace {

using Args = std::vector<std::string>;

class NativeDenial : public ::testing::Test {
 protected:
  // The registry's claude row builds the Claude adapter here, whatever
  // constructors the process has registered.
  void SetUp() override {
    auto rows = BuiltinRuntimeDescriptors();
    for (auto& d : rows) {
      if (d.Kind == "claude") {
        d.New = []() -> base::Result<std::unique_ptr<RuntimeAdapter>> { return NewClaudeAdapter(); };
      }
    }
    PublishRuntimeRegistry(rows);
  }
  void TearDown() override {
    // The registry is shared by the process, so the built-in rows are published again for the
    // tests that follow.
    PublishRuntimeRegistry(BuiltinRuntimeDescriptors());
  }
};

TEST_F(NativeDenial, ClaudeLosesItsNativeTools) {
  auto claude = NewClaudeAdapter();
  // The blanks added on both sides show that the name is trimmed before it is compared.
  EXPECT_EQ(RuntimeKindByAdapterName(std::string(" ").append(claude->Name()).append(" ")), "claude");
  auto d = ScopeBoundaryDenies(*claude);
  // One flag comes first, then the tools in the order of the table row.
  EXPECT_EQ(d.args, (Args{"--disallowedTools", "Read", "Grep", "Glob", "NotebookRead", "Write", "Edit", "MultiEdit",
                          "NotebookEdit", "Bash", "Monitor"}));
  EXPECT_EQ(d.note,
            "🔒 已把 Runtime 原生的 Read、Grep、Glob、NotebookRead、Write、Edit、MultiEdit、NotebookEdit、Bash、Monitor "
            "摘掉，读 / 写 / 改 / 执行一律走内建 Tool Server（marrowbay_read/write/edit/exec）——越界写与凭据外泄两条边界靠它守"
            "（工作区外的路径会被 DecideCommandInScope 认出来）");
}

TEST_F(NativeDenial, NothingWhenTheTableOrAdapterCannotSay) {
  auto claude = NewClaudeAdapter();
  // This lookup takes the place of the standing table, so the empty tool list alone decides the
  // result.
  auto empty = ScopeBoundaryDenies(*claude, [](std::string_view kind) {
    NativeToolExclusion e;
    if (kind == "claude") e.Mechanism = "argv";  // no tools listed
    return e;
  });
  EXPECT_TRUE(empty.args.empty());
  EXPECT_TRUE(empty.note.empty());

  // The table lists codebuddy under "argv", but the table-driven adapter
  // has no denial arguments.
  EXPECT_EQ(NativeToolExclusionFor("codebuddy").Mechanism, "argv");
  SpecAdapter cbc(BuiltinSpec("codebuddy-code").value());
  auto none = ScopeBoundaryDenies(cbc);
  EXPECT_TRUE(none.args.empty());
  EXPECT_TRUE(none.note.empty());
  // A kind without a row gets a default-built value, whose mechanism is "none".
  EXPECT_EQ(NativeToolExclusionFor("no-such-kind").Mechanism, "none");
}

TEST_F(NativeDenial, WeakNoteNamesTheAdapter) {
  SpecAdapter cbc(BuiltinSpec("codebuddy-code").value());
  EXPECT_EQ(ScopeBoundaryWeakNote(cbc),
            "⚠️ 这一趟没接上内建 Tool Server，原生工具一个都没摘（摘了它就没工具可用）——照常开跑，但越界写与凭据这两条边界这一趟只剩 "
            "codebuddy-code 自己的行为，MarrowBay 拦不住，事后由 fs 基线归因如实记账");
}

}  // namespace
}  // namespace runtimes
