/*
 * Pins down which exclusion rule a path gets, and checks that the fast lookup answers as the plain
 * predicates do. Fixed tables name the expected rule for single paths, while the comparison tests
 * take OneByOne as the reference: it prepares a context by hand and asks the rules in order.
 * SetsToCompare supplies rule sets, TrickyEntries and RandomEntries supply paths, and
 * ExpectSameAsOneByOne sends them both ways and compares the returned pointers. Those pointers
 * lead into the set's own Rules, so a set must stay alive and unchanged while a result is in use.
 */
#include "changes/exclude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/unicode.h"
#include "changes/content_filter.h"
#include "changes/scan.h"

namespace changes {
namespace {

// One path with the verdict it must get. An empty cls stands both for "no rule matched" and for a
// matching rule that carries no class, so only the rule column tells these two apart.
struct Case {
  const char* rel;
  bool dir;
  int64_t size;
  const char* rule;  // "" when nothing matches
  const char* cls;
};

TEST(DefaultExcludes, FirstMatchingRuleDecides) {
  // Several rows match more than one rule and so fix the order of the rules:
  // "node_modules/pkg/.env" must come out as "dependencies", although ".env" alone is a
  // "credential-file".
  const Case cases[] = {
      {"node_modules/pkg/.env", false, 10, "dependencies", ""},
      {".env", false, 10, "credential-file", "CREDENTIAL"},
      {"app/.env.local", false, 10, "credential-file", "CREDENTIAL"},
      {".env.example", false, 10, "", ""},
      {".env.Sample", false, 10, "", ""},
      {".env.dist", false, 10, "", ""},
      {".envrc", false, 10, "", ""},
      {".Env", false, 10, "", ""},
      {"lib/foo.abi.json", false, 10, "precompiled-or-raw", ""},
      {"bin/Foo.DLL", false, 10, "precompiled-or-raw", ""},
      {"MyApp.app", true, 0, "apple-build-bundle", ""},
      {"MyApp.app/Contents/Info.plist", false, 3, "apple-build-bundle", ""},
      {".app", true, 0, "", ""},
      {".build", true, 0, "build-output", ""},
      {"build-sim/x", false, 1, "build-dir-variant", ""},
      {"Build-Debug/y", false, 1, "build-dir-variant", ""},
      {"BUILD-x/y", false, 1, "build-dir-variant", ""},
      {"rebuild-x/y", false, 1, "", ""},
      {"docs/out", false, 1, "build-output", ""},
      {"a/b/coverage", false, 1, "build-output", ""},
      {"x/projects/0123ABCD-89ab-cdef-0123-456789abcdef.jsonl", false, 5, "claude-session-jsonl", ""},
      {"x/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", false, 5, "", ""},
      {"x/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", false, 1048577, "oversize-jsonl", ""},
      {"log.JSONL", false, 1048576, "", ""},
      {"home/.claude/projects/a/b.jsonl", false, 1, "claude-session-jsonl", ""},
      {".ssh", true, 0, "credential-dir", ""},
      {".ssh/id_rsa", false, 100, "credential-file", "PRIVATE_KEY_MATERIAL"},
      {"certs/server.PEM", false, 100, "credential-file", "PRIVATE_KEY_MATERIAL"},
      {"release.jks", false, 100, "credential-file", "HIGH_RISK_SIGNING_SECRET"},
      {"cfg/.npmrc", false, 100, "credential-file", "CREDENTIAL"},
      {"android/local.properties", false, 100, "machine-specific", ""},
      {"Thumbs.db", false, 100, "os-cruft", ""},
      {"src/.git/config", false, 1, "vcs-metadata", ""},
      {".marrowbay/state.json", false, 1, "workspace-managed-toolchain", ""},
      {"src\\vendor\\x.go", false, 1, "dependencies", ""},
      {"shell-snapshots", false, 1, "agent-runtime-state", ""},
      {".venv", true, 0, "dependencies", ""},
      {"src/main.c", false, 1, "", ""},
      {"credentials", true, 0, "", ""},  // a base-name rule only concerns files
  };
  ExcludeSet set = DefaultFileExcludes();
  // Other tests address the default rules by position (3, 4 and 11), so adding, dropping or moving
  // a default rule means looking at those places too, not only at this count.
  ASSERT_EQ(set.Rules.size(), 20u);
  for (const auto& c : cases) {
    const ExcludeRule* r = set.Check(ExcludeCtx::For(c.rel, std::string("/w/") + c.rel, c.dir, c.size));
    EXPECT_EQ(r ? r->Name : "", c.rule) << c.rel;
    EXPECT_EQ(r ? r->Class : "", c.cls) << c.rel;
  }
}

TEST(DefaultExcludes, CopiesDropRulesByNameAndEmptySetMatchesNothing) {
  // Two names go and the count falls from 20 to 18. That "dist/app.js" then matches nothing shows
  // that no remaining rule covers it.
  ExcludeSet set = DefaultFileExcludes().Without({"build-output", "packaged-artifact"});
  EXPECT_EQ(set.Rules.size(), 18u);
  const ExcludeRule* r = set.Check(ExcludeCtx::For("dist/app.js", "/w/dist/app.js", false, 1));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(ExcludeSet{}.Check(ExcludeCtx::For(".env", "/w/.env", false, 1)), nullptr);
  // A rule may come without a predicate, either as nullptr or as an empty std::function. Both have
  // to be passed over rather than called.
  ExcludeSet withNull;
  withNull.Add({"none", "r", nullptr, {}});
  withNull.Add({"empty function", "r", std::function<bool(const ExcludeCtx&)>(), {}});
  // The empty std::function must turn into a null Match on conversion. If it counted as a
  // callable, a check would go on to invoke it, and invoking an empty std::function throws.
  EXPECT_TRUE(withNull.Rules[1].Match == nullptr);
  EXPECT_EQ(withNull.Check(ExcludeCtx::For("x", "/w/x", false, 1)), nullptr);
}

TEST(DefaultExcludes, UUIDShapeAndSegments) {
  EXPECT_TRUE(FileLooksLikeUUID("0123abcd-89AB-cdef-0123-456789abcdef"));
  // Each string breaks the shape in one way: a digit short, a dash too many at the end, a letter
  // that is no hex digit, nothing at all, and 32 digits without dashes.
  for (const char* s : {"0123abcd-89ab-cdef-0123-456789abcde", "0123abcd-89ab-cdef-0123-456789abcdef-",
                        "0123abcg-89ab-cdef-0123-456789abcdef", "", "0123abcd89abcdef0123456789abcdef"}) {
    EXPECT_FALSE(FileLooksLikeUUID(s)) << s;
  }
  // Both separators split, and the empty pieces from leading, doubled and trailing ones are
  // dropped, so "\a//b/" has just two segments.
  EXPECT_EQ(FilePathSegments("\\a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(FilePathSegments("").empty());
}

// The rules asked one by one, on a context prepared the way the rules were
// first written (split, base name, lower-cased copy), independent of
// ExcludeCtx::Prepare: the answer every faster check has to give.
const ExcludeRule* OneByOne(const ExcludeSet& set, std::string_view rel, std::string_view abs, bool dir,
                            int64_t size) {
  // The context is filled in by hand here and given straight to the predicates. Calling set.Check
  // instead would compare the fast path with itself.
  ExcludeCtx c = ExcludeCtx::For(rel, abs, dir, size);
  std::string r(rel), a(abs);
  std::replace(r.begin(), r.end(), '\\', '/');
  std::replace(a.begin(), a.end(), '\\', '/');
  c.Rel = r;
  c.Abs = a;
  for (std::size_t i = 0; i <= r.size();) {
    // The min matters for the last segment: find gives npos there, and npos + 1 wraps to 0, which
    // would start the loop over for ever. For "a//b" the steps are "a" (0 to 1), an empty piece at
    // 2 that is skipped, then "b" (3 to 4), after which i is 5 and the loop ends.
    std::size_t j = std::min(r.find('/', i), r.size());
    if (j > i) c.segments.push_back(c.Rel.substr(i, j - i));
    i = j + 1;
  }
  // A path made of nothing but separators has no segments, and back() on an empty vector is
  // undefined, hence the empty base.
  c.base = c.segments.empty() ? std::string_view() : c.segments.back();
  c.baseLower = base::ToLower(c.base);
  for (const auto& rule : set.Rules) {
    // The address of the rule inside set.Rules is returned, not a copy, so callers can tell two
    // rules with the same name apart.
    if (rule.Match && rule.Match(c)) return &rule;
  }
  return nullptr;
}

std::string Folder(std::string_view rel) {
  // Gives the folder part with trailing separators ignored: "a/b/" becomes "a". A path of one
  // segment, such as "a" or "/a", gives an empty string.
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  while (!r.empty() && r.back() == '/') r.pop_back();
  std::size_t slash = r.rfind('/');
  return slash == std::string::npos ? std::string() : r.substr(0, slash);
}

// Sets to compare on: the default rules, the two scan sets (rules dropped,
// rules of their own at the end), and a set with rules of every kind in an
// odd order, words that overlap between rules, empty words, upper-case and
// non-ASCII words, and hand-written rules between them.
std::vector<std::pair<std::string, ExcludeSet>> SetsToCompare() {
  std::vector<std::pair<std::string, ExcludeSet>> sets;
  sets.emplace_back("default", DefaultFileExcludes());
  sets.emplace_back("fingerprint", FingerprintExcludes());
  sets.emplace_back("artifact", ArtifactScanExcludes());
  ExcludeSet odd = DefaultFileExcludes().Without({"dependencies", "os-cruft"});
  // A rule that only its callable can decide is put among the word rules, so word rules lie on
  // both sides of it and its place in the order counts. The null rule inserted in front afterwards
  // moves it from index 3 to index 4.
  odd.Rules.insert(odd.Rules.begin() + 3,
                   ExcludeRule{"by-hand", "r", [](const ExcludeCtx& c) { return c.Size == 7 || c.Rel == "a/b"; }, {}});
  odd.Rules.insert(odd.Rules.begin(), ExcludeRule{"empty", "r", nullptr, {}});
  odd.Add({"ext-again", "r", ExcludeExts({".O", ".Jsonl", "é.TXT", ".Ü"}), {}});
  odd.Add({"suffix-again", "r", ExcludeSegmentSuffixes({"", "ÉE", ".App", "s"}), {}});
  // "out" is listed here, in the two rules that follow by base name and base-name prefix, and is
  // already matched by the default "build-output". The earliest of them has to win, whichever way
  // the words are grouped.
  odd.Add({"name-again", "r", ExcludeSegments({"out", "vendor", "", "Ünï"}), {}});
  odd.Add({"base-again", "r", ExcludeBasenames({"out", "", ".env", "Ünï"}), {}});
  odd.Add({"prefix-again", "r", ExcludeSegmentPrefixes({"x", "ÜN", "DerivedData"}), {}});
  odd.Add({"env-like", "r", ExcludeBasenamePrefixes({"out", ".env", ""}, {".LOCAL"}), {}});
  odd.Add({"last-by-hand", "r", [](const ExcludeCtx& c) { return c.IsDir; }, {}});
  sets.emplace_back("odd", std::move(odd));
  // Here the empty word is the only word in each rule, so a result cannot come from some other
  // word that hides a mistake in the empty case.
  ExcludeSet empties;
  empties.Add({"no-ext", "r", ExcludeExts({""}), {}});
  empties.Add({"no-prefix", "r", ExcludeSegmentPrefixes({""}), {}});
  sets.emplace_back("empty words", std::move(empties));
  return sets;
}

struct Entry {
  std::string rel;
  bool dir;
  int64_t size;
};

// Every check of `set` on `entries` against the rules asked one by one: the
// same rule (not only the same name), and the same again when the walk says
// the entry's folder was let through (where it was).
void ExpectSameAsOneByOne(const std::string& what, const ExcludeSet& set, const std::vector<Entry>& entries) {
  // One context serves all entries in turn, so anything a check leaves behind from one path would
  // show up as a wrong answer on the next.
  ExcludeCtx reused;
  int differ = 0;
  for (const auto& e : entries) {
    const std::string abs = "/w/" + e.rel;
    const ExcludeRule* want = OneByOne(set, e.rel, abs, e.dir, e.size);
    const ExcludeRule* got = set.Check(ExcludeCtx::For(e.rel, abs, e.dir, e.size));
    reused.Rel = e.rel;
    reused.Abs = abs;
    reused.IsDir = e.dir;
    reused.Size = e.size;
    // The entry before may have set this to true, and the promise does not hold for the new path
    // until its own folder has been checked.
    reused.ParentLetThrough = false;
    const ExcludeRule* again = set.CheckIn(reused);
    const std::string folder = Folder(e.rel);
    // Starting from got means that an entry whose folder is itself excluded adds no third answer:
    // the promise would be false there, and CheckIn owes nothing for it.
    const ExcludeRule* below = got;
    // The folder is asked as a directory of size 0, by the reference and not by the code under
    // test. For a top-level entry this is the empty path.
    if (OneByOne(set, folder, "/w/" + folder, true, 0) == nullptr) {
      reused.ParentLetThrough = true;
      below = set.CheckIn(reused);
    }
    // Pointers are compared, so a rule of the same name at another place counts as a difference.
    if (got != want || again != want || below != want) {
      // Only the first 20 differences are printed, but all are counted, and the final expectation
      // reports the total.
      if (++differ > 20) continue;
      ADD_FAILURE() << what << ": " << e.rel << (e.dir ? " (folder)" : "") << " size " << e.size << ": want "
                    << (want ? want->Name + " #" + std::to_string(want - set.Rules.data()) : "none") << ", got "
                    << (got ? got->Name + " #" + std::to_string(got - set.Rules.data()) : "none") << " / "
                    << (again ? again->Name : "none") << " / " << (below ? below->Name : "none");
    }
  }
  EXPECT_EQ(differ, 0) << what;
}

// Near misses matter as much as hits here: ".gitx/a" beside ".git", "build-" beside "build",
// "l.so.1" beside "l.so". Non-ASCII names are included because case folding may change their
// length in bytes.
std::vector<Entry> TrickyEntries() {
  std::vector<Entry> out;
  const char* paths[] = {
      // every default rule, hit and just missed
      "x/projects/0123ABCD-89ab-cdef-0123-456789abcdef.jsonl", "x/project/0123abcd-89ab-cdef-0123-456789abcdef.jsonl",
      "projects/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", "x/projects/0123abcd-89ab-cdef-0123-456789abcde.jsonl",
      "0123abcd-89ab-cdef-0123-456789abcdef.JSONL", "home/.claude/projects/a/b.Jsonl", ".claude/projects/x.txt",
      "a.jsonl", "a.jsonl/b", "tool-results", "a/subagents/b", "shell-snapshotsx/y", "Statsig/x", ".git", ".git/HEAD",
      ".git/refs/heads/main", ".git/objects/ab/cd", "src/.git/config", ".gitx/a", "a/.hg", ".svn/x", "node_modules",
      "a/node_modules/b/.env", "Node_modules/x", "vendor\\x.go", "Pods/a", "pods/a", ".venv", "venv2/x",
      "__pycache__/m.pyc", ".m2/r", ".cargo", "dist", "dist/app.js", "Dist/app.js", "build", "a/build/b", "out",
      "a/b/coverage", "target/x", "DerivedData", "DerivedDatax/y", "deriveddata/y", ".next/x", ".nuxt", ".turbo/x",
      ".parcel-cache", "Carthage/x", "xcuserdata", "MyApp.app", "MyApp.APP/Contents/Info.plist", ".app", ".app/x",
      "a.appex", "b.dSYM/c", "b.DSYM", "F.framework/H", "t.xctest", "m.swiftmodule", "m.swiftmodule/x", "x.build",
      ".build", "a.noindex/b", "r.xcresult", "r.xcarchive/x", "build-sim/x", "Build-Debug/y", "BUILD-x/y", "build-",
      "build", "rebuild-x/y", "buil-x", "DERIVEDDATA2/z", ".marrowbay", ".marrowbay/state.json", "a/.marrowbay/x",
      ".marrowbayx/y", ".cache/x", ".pytest_cache", ".mypy_cache/a", ".ruff_cache", ".terraform/x", "m.pcm", "a.o",
      "a.O", ".o", "o", "lib.a", "x.obj", "C.class", "m.pyc", "m.pyo", "l.so", "l.so.1", "l.dylib", "x.DLL",
      "x.swiftdoc", "x.swiftsourceinfo", "x.swiftinterface", "foo.abi.json", "foo.abi.JSON", "abi.json", "a.ipa",
      "a.apk", "a.aab", "u.xcuserstate", "h.hmap", ".env", "app/.env.local", ".env.example", ".env.Sample",
      ".env.dist", ".env.template", ".env.local.example", ".envrc", ".Env", ".env.", ".env..dist", "env",
      "keystore.properties", "secrets.properties", "signing.properties", ".npmrc", "a/.netrc", ".pypirc",
      ".git-credentials", "credentials", "Credentials", "id_rsa", "id_rsa.pub", "id_dsa", "id_ecdsa", "id_ed25519",
      "service-account.json", "server.pem", "server.PEM", "a.key", "k.asc", "k.gpg", "db.kdbx", "r.jks", "r.keystore",
      "c.p12", "c.pfx", "k.p8", "x.mobileprovision", "x.provisionprofile", ".ssh", ".ssh/id_rsa", ".gnupg/x",
      ".aws/credentials", ".kube/config", ".docker/config.json", "android/local.properties", "local.properties.bak",
      ".DS_Store", "Thumbs.db", "thumbs.db", ".localized",
      // plain files and odd spellings
      "src/main.c", "src/main.cpp", "README.md", "", "/", "//", "a//b///c", "/abs/like/path", "trailing/", "a\\b\\c",
      "\\node_modules\\x", "a/b", "x/a/b", "ünï/x", "Ünï", "ÜNX/y", "x/ÉE", "aÉE", "BUÍLD-x", "Ünïcödé.TXT",
      "dir/é.txt", "dir/Ü", "a.Ü", "İstanbul/a.o", "ſ/out", "К.app/x", "日本語/.env", "日本語.app", "ΣΊΣΥΦΟΣ.dsym/x",
      "x.app/y/z.txt", "a/x.app", "a/b.xcarchive", "s", "ss/x"};
  // Each path is tried as a file and as a folder, since base-name rules concern files only.
  for (const char* p : paths) {
    for (bool dir : {false, true}) out.push_back({p, dir, dir ? 0 : 100});
  }
  // Size 7 triggers the "by-hand" rule of the odd set. The other two lie on either side of the
  // "oversize-jsonl" limit: 1048576 is still let through, 1048577 is not.
  for (int64_t size : {int64_t{7}, int64_t{1048576}, int64_t{1048577}}) {
    for (const char* p : {"log.jsonl", "a/LOG.JSONL", "x/projects/0123abcd-89ab-cdef-0123-456789abcdef.jsonl",
                          "x/0123abcd-89ab-cdef-0123-456789abcdef.jsonl", "node_modules/x.jsonl", "dist/x.jsonl"}) {
      out.push_back({p, false, size});
    }
  }
  return out;
}

// Paths built from the rules' own words, changed in case, glued to other
// words, joined with "/" or "\" at random depths.
std::vector<Entry> RandomEntries(const ExcludeSet& set, unsigned seed, int n) {
  // These fixed words also keep the list from being empty, which pick needs: pick(0) would wrap to
  // a huge upper bound and index past the end.
  std::vector<std::string> words = {"src", "a", "main.c", "x.txt", "projects", ".claude",
                                    "0123abcd-89ab-cdef-0123-456789abcdef", "Ünï", "é", "İ", "日本"};
  for (const auto& r : set.Rules) {
    for (const auto& w : r.Match.words()) words.push_back(w);
    for (const auto& w : r.Match.exempt()) words.push_back(w);
  }
  // A fixed seed makes a failure repeatable with the same standard library. The distribution's
  // results may differ between libraries.
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto word = [&] {
    std::string w = words[pick(words.size())];
    switch (pick(6)) {
      // The cast to unsigned char is required, because toupper on a negative char is undefined.
      // Bytes are changed one at a time, so this is no Unicode upper-casing.
      case 0: for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
      case 1: if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0]))); break;
      case 2: w = words[pick(words.size())] + w; break;
      case 3: w += words[pick(words.size())]; break;
      // One byte is removed, not one character: "é" in UTF-8 keeps only its first byte, so
      // malformed UTF-8 gets compared too. The size test keeps a one-byte word from becoming
      // empty.
      case 4: if (w.size() > 1) w.pop_back(); break;
      default: break;
    }
    return w;
  };
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    std::string p;
    const std::size_t depth = 1 + pick(5);
    for (std::size_t d = 0; d < depth; ++d) {
      // About one join in eight uses a backslash, so mixed separators occur within one path.
      if (d > 0) p += pick(8) == 0 ? "\\" : "/";
      p += word();
    }
    const bool dir = pick(4) == 0;
    const int64_t sizes[] = {0, 7, 1048576, 1048577};
    out.push_back({p, dir, dir ? 0 : sizes[pick(4)]});
  }
  return out;
}

TEST(ExcludeMatcher, AnswersAsTheRulesOneByOne) {
  const auto tricky = TrickyEntries();
  // Random paths are drawn anew for each set from that set's own words, as words from other rules
  // would seldom hit the added ones.
  for (const auto& [name, set] : SetsToCompare()) {
    ExpectSameAsOneByOne(name + " tricky", set, tricky);
    ExpectSameAsOneByOne(name + " random", set, RandomEntries(set, 1234, 4000));
  }
}

TEST(ExcludeMatcher, FollowsRulesChangedAfterAMatch) {
  ExcludeSet set = DefaultFileExcludes();
  // The name is returned as a copy, because a pointer into set.Rules would not survive the edits
  // between the calls.
  auto name = [&](const char* rel) {
    const ExcludeRule* r = set.Check(ExcludeCtx::For(rel, std::string("/w/") + rel, false, 1));
    return r ? r->Name : std::string();
  };
  EXPECT_EQ(name("node_modules/.env"), "dependencies");
  const ExcludeSet copy = set;  // keeps its rules whatever happens to `set`
  // Index 4 holds "dependencies". With it gone, the same path falls through to "credential-file",
  // so an answer based on the former list would be noticed.
  set.Rules.erase(set.Rules.begin() + 4);
  EXPECT_EQ(name("node_modules/.env"), "credential-file");
  // After the erase, index 11 is the "credential-file" rule. The new predicate accepts only the
  // exact base name ".env", which is why "a/.env.local" matches nothing below.
  set.Rules[11].Match = [](const ExcludeCtx& c) { return c.base == ".env"; };
  set.Rules[11].Name = "replaced";
  EXPECT_EQ(name("node_modules/.env"), "replaced");
  EXPECT_EQ(name("a/.env.local"), "");
  // The number of rules stays the same here and only their places change, so comparing counts
  // would not be enough to notice the edit.
  std::swap(set.Rules[0], set.Rules[11]);
  EXPECT_EQ(name("x/.env"), "replaced");
  set.Rules.clear();
  EXPECT_EQ(name("node_modules/.env"), "");
  // The copy was taken before the edits and still has "dependencies" in front, even though the set
  // it came from is now empty.
  const ExcludeRule* r = copy.Check(ExcludeCtx::For("node_modules/.env", "/w/node_modules/.env", false, 1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, "dependencies");
}

// A hand-written rule may check another set from inside a check: the outer
// check's context is not disturbed.
TEST(ExcludeMatcher, RuleThatChecksAnotherSet) {
  const ExcludeSet inner = DefaultFileExcludes();
  ExcludeSet outer;
  outer.Add({"inner-says-dependency", "r",
             [&inner](const ExcludeCtx& c) {
               // The inner check runs on a different path, "node_modules/x.c" for "a/x.c", so any
               // state shared between the two checks would be overwritten with it.
               const std::string other = "node_modules/" + std::string(c.base);
               const ExcludeRule* r = inner.Check(ExcludeCtx::For(other, "/w/" + other, c.IsDir, c.Size));
               // c.base is read after the inner check on purpose. "a/x.c" is taken by this rule,
               // "a/y.c" passes on to "source", and "a/y.txt" matches neither.
               return r != nullptr && r->Name == "dependencies" && c.base == "x.c";
             },
             {}});
  outer.Add({"source", "r", ExcludeExts({".c"}), {}});
  for (const char* rel : {"a/x.c", "a/y.c", "a/y.txt"}) {
    const ExcludeRule* got = outer.Check(ExcludeCtx::For(rel, std::string("/w/") + rel, false, 1));
    EXPECT_EQ(got, OneByOne(outer, rel, std::string("/w/") + rel, false, 1)) << rel;
  }
}

TEST(ContentFilter, BookkeepingAndVCSInternals) {
  // One leading "./" or ".\" does not hide the folder, and both separators count.
  for (const char* p : {".marrowbay", ".marrowbay/state.json", "./.marrowbay/x", ".marrowbay\\x", ".\\.marrowbay\\x"}) {
    EXPECT_TRUE(IsOurBookkeeping(p)) << p;
    EXPECT_TRUE(NotUserContent(p)) << p;
  }
  // Only the folder at the root counts, and only under its whole name: a longer name, a cut-off
  // one and a nested folder are all refused.
  for (const char* p : {".marrowbay2/x", "sub/.marrowbay/x", ".marrow", "./", "", "./.marrowba"}) {
    EXPECT_FALSE(IsOurBookkeeping(p)) << p;
  }
  // Version control folders, in contrast, count at any depth, but as a whole segment in exact
  // case: ".Git/x" and "a.git/b" remain user content.
  for (const char* p : {"src/.git/config", ".svn", "a/.hg/b", ".git"}) EXPECT_TRUE(IsVCSInternal(p)) << p;
  for (const char* p : {".Git/x", "a.git/b", "src/main.c"}) EXPECT_FALSE(NotUserContent(p)) << p;
}

}  // namespace
}  // namespace changes
