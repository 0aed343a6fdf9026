/*
 * Exercises the scaffold functions against a login path table of its own, handed to them as
 * `&kPaths`, so that the results don't depend on the login paths registered in the process. The
 * tests go from the folders read off those paths, to the verdict on one path, to the comparison of
 * two scans, and end with the notes and the delivery split of a change set. The scan comparison is
 * also checked against a plain reference that asks `IsRuntimeScaffold` about each path in turn.
 */
#include "turn/scaffold.h"

#include <gtest/gtest.h>

namespace turn {
namespace {

// The Runtimes' own login paths as the permission layer lays them out.
std::vector<LoginPath> LoginPaths(std::string_view kind, std::string_view home) {
  // Copied into a string because a `string_view` can't be joined with `+`; both lambdas refer to
  // the copy, which lives as long as the call.
  const std::string h(home);
  auto f = [&](const std::string& p) { return LoginPath{h + "/" + p, false}; };
  auto d = [&](const std::string& p) { return LoginPath{h + "/" + p, true}; };
  // Three paths, one expected folder: the first two lie in `.claude`, while `.claude.json` sits
  // directly in the home and so names no folder.
  if (kind == "claude") return {f(".claude/.credentials.json"), f(".claude/.claude.json"), f(".claude.json")};
  if (kind == "codex") return {f(".codex/auth.json")};
  if (kind == "gemini") return {d(".gemini")};
  if (kind == "agy") return {d(".gemini"), d(".antigravity"), d(".agy")};
  if (kind == "kimi") return {d(".kimi"), d(".kimi-code")};
  if (kind == "mimo") {
    // Only `.mimocode` is expected from these four. The others lie below `.config` and `.local`,
    // and a change there must not count as the Runtime's own.
    return {d(".mimocode"), d(".config/mimocode"), d(".local/share/mimocode"), d(".local/state/mimocode")};
  }
  if (kind == "opencode") return {d(".opencode"), d(".config/opencode"), d(".local/share/opencode")};
  if (kind == "ohmypi") return {d(".omp")};
  // A kind without login paths has no scaffold, so all its changes count as work.
  return {};
}

// The functions take a pointer to a `LoginPathsFn`, so the table needs an object with an address;
// a null pointer would select the registered login paths instead.
const LoginPathsFn kPaths = LoginPaths;

// The table above knows only the exact word "claude", so the rows " Claude " and "claude-code"
// pass only if the kind is trimmed, lowercased and mapped to its base name before the lookup. The
// vectors are compared in order: "agy" must give its three folders in the order of its login
// paths.
TEST(Scaffold, FoldersReadOffLoginPaths) {
  struct Row {
    const char* kind;
    std::vector<std::string> dirs;
  } rows[] = {
      {"claude", {".claude"}},
      {" Claude ", {".claude"}},
      {"claude-code", {".claude"}},
      {"codex", {".codex"}},
      {"agy", {".gemini", ".antigravity", ".agy"}},
      {"gemini", {".gemini"}},
      {"kimi", {".kimi", ".kimi-code"}},
      {"mimo", {".mimocode"}},
      {"opencode", {".opencode"}},
      {"ohmypi", {".omp"}},
      {"acp", {}},
      {"mcp", {}},
      {"my-own-runtime", {}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(RuntimeScaffoldDeclared(r.kind, &kPaths), r.dirs) << r.kind;
}

// The first segment of a relative path decides, after a leading "./", backslashes and letter case
// are evened out. It must match as a whole, so `.claude.json` is no scaffold, nor is a `.claude`
// further down or in an absolute path. The folders belong to the kind: `.gemini` is scaffold for
// "agy", which lists it, but `.agy` is not for "gemini".
TEST(Scaffold, IsRuntimeScaffold) {
  struct Row {
    const char* path;
    const char* kind;
    bool scaffold;
  } rows[] = {
      {".claude/settings.json", "claude", true},  {"./.claude/x", "claude", true},
      {".claude\\a\\b", "claude", true},          {".CLAUDE/x", "claude", true},
      {".claude.json", "claude", false},          {"docs/.claude/x", "claude", false},
      {"./", "claude", false},                    {"", "claude", false},
      {"   ", "claude", false},                   {"/abs/.claude/x", "claude", false},
      {".gemini/settings.json", "agy", true},     {".agy/x", "gemini", false},
      {".claude/x", "", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsRuntimeScaffold(r.path, r.kind, &kPaths), r.scaffold) << r.path << " " << r.kind;
}

TEST(Scaffold, ScansAndNotes) {
  executor::Scan before = {{"a.txt", {1, 10}}, {".claude/s.json", {5, 10}}};
  // One scaffold file has a new stamp and another is new, but `a.txt` keeps {1, 10}, so nothing
  // counts.
  executor::Scan only_scaffold = {{"a.txt", {1, 10}}, {".claude/s.json", {6, 11}}, {".claude/new", {1, 1}}};
  EXPECT_FALSE(ChangedBeyondRuntimeScaffold(before, only_scaffold, "claude", &kPaths));
  executor::Scan scaffold_deleted = {{"a.txt", {1, 10}}};
  EXPECT_FALSE(ChangedBeyondRuntimeScaffold(before, scaffold_deleted, "claude", &kPaths));
  executor::Scan touched = {{"a.txt", {1, 11}}, {".claude/s.json", {5, 10}}};
  EXPECT_TRUE(ChangedBeyondRuntimeScaffold(before, touched, "claude", &kPaths));
  // Here `a.txt` is the one that is gone: a deletion outside the scaffold counts as a change,
  // unlike the scaffold deletion above.
  executor::Scan file_deleted = {{".claude/s.json", {5, 10}}};
  EXPECT_TRUE(ChangedBeyondRuntimeScaffold(before, file_deleted, "claude", &kPaths));
  // The scans are the same in both calls and `a.txt` differs, so the flag alone decides: without
  // an artifact beforehand, a change is no signal of delivery.
  EXPECT_FALSE(ArtifactSignalsDelivery(false, before, touched, "claude", &kPaths));
  EXPECT_TRUE(ArtifactSignalsDelivery(true, before, touched, "claude", &kPaths));

  vocab::ChangeSet cs;
  // The list is put in place first, because the pushes below go through `->` and need one to be
  // there.
  cs.files = std::vector<vocab::FileChange>{};
  vocab::FileChange scaffold_file, source_file;
  scaffold_file.path = ".claude/settings.local.json";
  scaffold_file.artifact_note = "old";
  source_file.path = "src/main.c";
  cs.files->push_back(scaffold_file);
  cs.files->push_back(source_file);
  // The result is the number of files noted. The old note on the scaffold file is replaced, and
  // the source file keeps its empty one.
  EXPECT_EQ(NoteRuntimeScaffold(&cs, "claude", &kPaths), 1);
  EXPECT_EQ((*cs.files)[0].artifact_note, "Claude Code 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）");
  EXPECT_EQ((*cs.files)[1].artifact_note, "");
  EXPECT_EQ(NoteRuntimeScaffold(&cs, "", &kPaths), 0);
  EXPECT_EQ(NoteRuntimeScaffold(nullptr, "claude", &kPaths), 0);
  // An unlisted kind appears in the note under its own name, and a blank one under a general
  // phrase, so the sentence always has a subject.
  EXPECT_EQ(RuntimeScaffoldNote("my-own"), "my-own 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）");
  EXPECT_EQ(RuntimeScaffoldNote(" "), "这一趟的 Runtime 这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）");
}

// The two tables are compared in one pass; the answer is that of looking
// at each path alone: one path gone, new or changed, for paths in and out
// of the scaffold folders, spelled plainly and oddly.
TEST(Scaffold, ChangedBeyondTheScaffoldAsEachPathSaysIt) {
  // The reference answer, kept simple on purpose: the first loop finds paths that are new or have
  // another stamp, the second those that are gone. Both are needed, since a deleted path doesn't
  // occur in `after`.
  auto alone = [](const executor::Scan& before, const executor::Scan& after, std::string_view kind) {
    for (const auto& [path, stamp] : after) {
      if (IsRuntimeScaffold(path, kind, &kPaths)) continue;
      auto it = before.find(path);
      if (it == before.end() || !(it->second == stamp)) return true;
    }
    for (const auto& [path, stamp] : before) {
      if (!IsRuntimeScaffold(path, kind, &kPaths) && !after.count(path)) return true;
    }
    return false;
  };
  // Near misses such as `.claude-x/y`, `.claude.json` and `.claude /z` stand beside real scaffold
  // paths, some with leading blanks, so a comparison that went by prefix or by raw spelling would
  // give itself away.
  const std::vector<std::string> paths = {
      ".claude/settings.json", ".claude/a/b", ".claude", "./.claude/x", " .claude/x", "\u3000.claude/y",
      ".claude\\a\\b",         ".CLAUDE/x",   ".claude.json", ".claude-x/y", ".claude /z", "docs/.claude/x",
      ".",                     "./x",         "a.txt",    "src/main.c",  ".gemini/s", "/abs/.claude/x", ""};
  executor::Scan base;
  for (const auto& p : paths) base[p] = {1, 1};
  // With the empty kind nothing is scaffold, so each difference must count. In all 3 kinds, 19
  // paths and 4 cases make 228 comparisons.
  for (const char* kind : {"claude", "agy", ""}) {
    for (const auto& p : paths) {
      executor::Scan gone = base, changed = base, fresh = base;
      gone.erase(p);
      changed[p] = {1, 2};
      fresh.erase(p);
      // "new" is "gone" seen from the other side: `fresh` lacks the path and serves as the earlier
      // scan, with `base` as the later one. "same" must come out false for every kind.
      struct Case {
        const char* what;
        const executor::Scan& before;
        const executor::Scan& after;
      } cases[] = {{"gone", base, gone}, {"changed", base, changed}, {"new", fresh, base}, {"same", base, base}};
      for (const Case& c : cases) {
        EXPECT_EQ(ChangedBeyondRuntimeScaffold(c.before, c.after, kind, &kPaths), alone(c.before, c.after, kind))
            << c.what << " [" << p << "] " << kind;
      }
    }
  }
  // A change in a scaffold folder and none elsewhere.
  const executor::Scan before = {{".claude/a", {1, 1}}, {"a.txt", {1, 1}}, {"z.txt", {1, 1}}};
  const executor::Scan after = {{".claude/a", {2, 2}}, {".claude/b", {1, 1}}, {"a.txt", {1, 1}}, {"z.txt", {1, 1}}};
  EXPECT_FALSE(ChangedBeyondRuntimeScaffold(before, after, "claude", &kPaths));
  // For "codex" the `.claude` folder is ordinary, so the same two scans now show a change.
  EXPECT_TRUE(ChangedBeyondRuntimeScaffold(before, after, "codex", &kPaths));
}

// The delivery gate's view of a set: the Runtime's own files set apart,
// the kinds of artifact a skill's contract asks for named after "diff".
TEST(SplitForDelivery, ScaffoldApartAndArtifactKindsOfTheDeliverables) {
  vocab::ChangeSet cs;
  cs.files = std::vector<vocab::FileChange>{};
  for (const char* path : {".claude/commands/notes.md", "out/report.pdf", "docs/plan.docx", "build/app.apk",
                           "src/main.c"}) {
    vocab::FileChange f;
    f.path = path;
    cs.files->push_back(f);
  }
  // The kinds follow the order of the deliverables, after "diff". `notes.md` adds none because it
  // is scaffold here, and `src/main.c` adds none of its own.
  const DeliverySplit split = SplitForDelivery(&cs, true, "claude", &kPaths);
  EXPECT_EQ(split.scaffold, std::vector<std::string>{".claude/commands/notes.md"});
  EXPECT_EQ(split.deliverables,
            (std::vector<std::string>{"out/report.pdf", "docs/plan.docx", "build/app.apk", "src/main.c"}));
  EXPECT_EQ(split.artifact_kinds, (std::vector<std::string>{"diff", "pdf", "docx", "apk"}));
  // A run that delivered nothing names no "diff"; without a kind nothing is
  // scaffold (the notes are a report then); without a set there is nothing
  // to split.
  const DeliverySplit undelivered = SplitForDelivery(&cs, false, "", &kPaths);
  EXPECT_TRUE(undelivered.scaffold.empty());
  EXPECT_EQ(undelivered.deliverables.size(), 5u);
  EXPECT_EQ(undelivered.artifact_kinds, (std::vector<std::string>{"report", "pdf", "docx", "apk"}));
  // "diff" comes from the delivered flag and not from the files, so it is named even without a
  // set.
  EXPECT_EQ(SplitForDelivery(nullptr, true, "claude", &kPaths).artifact_kinds, std::vector<std::string>{"diff"});
}

}  // namespace
}  // namespace turn
