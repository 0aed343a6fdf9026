// Feeds arbitrary bytes as a command line through every reading of shell
// text and through the whole decision, checking the invariants the callers
// rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vocab/command_class.h"
#include "vocab/command_decision.h"
#include "vocab/needs.h"
#include "vocab/program_args.h"
#include "vocab/scope.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"
#include "vocab/tool_patterns.h"

namespace {

// Aborts rather than using assert, so a broken invariant still stops the run in a build with
// NDEBUG, and the fuzzer keeps the input that caused it.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An input of exactly 4096 bytes still runs; longer ones are skipped to bound the time each
  // takes.
  if (size > 4096) return 0;
  std::string cmd(reinterpret_cast<const char*>(data), size);

  Check(vocab::MaskQuotedData(cmd).size() == cmd.size());
  auto split = vocab::SplitShellSegments(cmd);
  for (const auto& s : split.segments) Check(!s.empty());
  (void)vocab::CommandSubstitutions(cmd);
  for (const auto& r : vocab::OutputRedirections(cmd)) Check(!r.op.empty());
  (void)vocab::SegmentHeads(cmd);
  (void)vocab::NormalizeHomeSpellings(cmd);
  for (const auto& t : vocab::ShellPathTokens(cmd)) Check(t.size() >= 2);
  auto del = vocab::DeleteOperands(cmd);
  // An implication: a result marked ok must carry at least one operand, while one not marked ok
  // may be empty.
  Check(!del.ok || !del.operands.empty());
  (void)vocab::RenameOperands(cmd);
  (void)vocab::DenyMatches(vocab::DeniedToolPatternsBase({}), cmd);
  Check(!vocab::ClassifyCommand(cmd).empty());
  (void)vocab::RequiredCapabilities(cmd);
  // Built on the first call and shared by later inputs. F holds two values, one with a space, so
  // $F can stand for more than one text.
  static const vocab::ShellVars vars = [] {
    vocab::ShellVars v;
    v.Set("F", {"a", "b c"});
    return v;
  }();
  for (const auto& seg : vocab::SplitLine(cmd)) {
    Check(!seg.text.empty());
    vocab::SimpleCommand sc = vocab::ReadSimpleCommand(seg.text, vars, "/home/fuzz", "/nonexistent/fuzz/ws");
    // Reduces to "unreadable or has a form": a readable word with no forms aborts, an unreadable
    // one passes either way.
    for (const auto& w : sc.words) Check(w.unreadable != !w.forms.empty() || w.unreadable);
    std::size_t p = vocab::ProgramIndex(sc.words, nullptr);
    // An index equal to the word count means no program was found, so there are no arguments to
    // read.
    if (p < sc.words.size()) (void)vocab::ReadCommandArgs(sc.words, p);
  }
  bool ok = true;
  // More than 64 results are tolerated only when ok has been cleared.
  Check(vocab::ExpandBraces(cmd, 64, &ok).size() <= 64 || !ok);
  bool precise = false;
  (void)vocab::ProgramClass(cmd, &precise);

  static const vocab::Scope scope = vocab::NewScope("/nonexistent/fuzz/ws", "fuzz");
  vocab::CommandEnv env;
  env.workspace_root = scope.root;
  env.search_dirs = {"/nonexistent/fuzz/bin"};
  vocab::Decision d = vocab::DecideCommandInScope(cmd, {{"write", true}, {"exec", true}}, env, scope);
  Check(d.verdict == "allow" || d.verdict == "need_grant" || d.verdict == "never_granted");
  // A command that names no path and changes nothing outside cannot be a
  // scope refusal unless it says where it goes.
  if (d.verdict == "allow") Check(!d.scope_violation);
  return 0;
}
