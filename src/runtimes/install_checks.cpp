/*
 * Finds installs that are present but broken, and programs that were installed but are not linked
 * into the search path. StaticStartupFault reads a launcher script without running it and checks
 * that the files it loads are there, while ModuleLoadFault reads the same kind of trouble from the
 * output of a run. LookupUnlinkedInstallIn goes through the usual global install folders in a
 * fixed order and returns the first hit. An empty string means "nothing found" throughout, which
 * includes input that cannot be judged.
 */
#include "runtimes/install_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "runtimes/login_state.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// In bytes, 256 KiB; larger files are not read.
constexpr std::uintmax_t kLauncherLimit = 262144;

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Follows links, and accepts whatever exists and is not a folder. A dangling link is not a file.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Works on the text alone, without the disk: "/p/bin" and "../dist/main.js" give
// "/p/dist/main.js".
std::string CleanJoin(const fs::path& dir, std::string_view rel) {
  return (dir / fs::path(std::string(rel))).lexically_normal().string();
}

// The iterator's order is unspecified, so sorting makes the lookup repeatable. A folder that is
// missing or cannot be read gives an empty list.
std::vector<fs::path> SortedEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Tries the path itself, then the path with an extension appended, then an entry file inside it as
// a folder. Extensions are added, not exchanged: "cli.min" is tried as "cli.min.js". A
// package.json counts by its presence; its contents are not read.
bool NodeSpecResolves(const std::string& target) {
  const fs::path t(target);
  if (IsFile(t)) return true;
  for (const char* ext : {".js", ".mjs", ".cjs", ".json", ".node"}) {
    if (IsFile(fs::path(target + ext))) return true;
  }
  for (const char* name : {"index.js", "index.mjs", "index.cjs", "package.json"}) {
    if (IsFile(t / name)) return true;
  }
  return false;
}

std::string StaticStartupFault(std::string_view rawPath) {
  std::string path(TrimSpace(rawPath));
  if (path.empty()) return "";
  std::error_code ec;
  // Global commands are often links into the package, and relative imports start from the real
  // file's folder. If resolving fails, the path stays as given and the checks below decide.
  fs::path resolved = fs::canonical(path, ec);
  if (!ec && !resolved.empty()) path = resolved.string();
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return "";
  const auto size = fs::file_size(path, ec);
  if (ec || size > kLauncherLimit) return "";
  auto data = platform::ReadFile(path);
  // Only scripts with a "#!" line are examined; a native program has no imports to read.
  if (!data.ok() || data->size() < 2 || data->compare(0, 2, "#!") != 0) return "";
  std::string text = *data;
  // Line comments are cut first so that an import that is commented out is not taken for a real
  // one.
  static const RE2 comment(R"((?m)//.*$)");
  RE2::GlobalReplace(&text, comment, "");
  // The first group catches require('./x') and import('./x'), the second from './x'. The specifier
  // must begin with a dot; bare package names are not checked.
  static const RE2 spec(R"re((?:require|import)\s*\(\s*['"](\.[^'"]*)['"]\s*\)|from\s*['"](\.[^'"]*)['"])re");
  // A view into `text`, which therefore must not change while the loop runs.
  re2::StringPiece input(text);
  re2::StringPiece a, b;
  std::set<std::string> seen;
  const fs::path dir = fs::path(path).parent_path();
  while (RE2::FindAndConsume(&input, spec, &a, &b)) {
    // Only one of the two groups takes part in a match, and the other is empty.
    std::string s(a.empty() ? b.data() : a.data(), a.empty() ? b.size() : a.size());
    if (s.empty() || !seen.insert(s).second) continue;
    const std::string joined = CleanJoin(dir, s);
    if (NodeSpecResolves(joined)) continue;
    const fs::path folder = fs::path(joined).parent_path();
    // Reported only when the whole target folder is gone while its parent exists. For
    // /p/bin/cli.js loading "../dist/main.js" that means /p/dist is missing and /p is there. A
    // single missing file in an existing folder is passed over.
    if (!IsDir(folder) && IsDir(folder.parent_path())) {
      return "这个包被装了一半：垫片 " + path + " 要加载 " + s + "，而它的负载目录 " + folder.string() + " 整个不在。" +
             "（`--version` 是从 package.json 抄的，所以它照样退 0 —— " + "真跑会死在 Cannot find module）";
    }
  }
  return "";
}

std::string ModuleLoadFault(std::string_view output) {
  if (TrimSpace(output).empty()) return "";
  // Node says "package" for a bare import whose package folder is missing
  // (an ES module importing a dependency that never arrived).
  static const RE2 node(R"re(Cannot find (module|package)\s+['"]([^'"]+)['"])re");
  static const RE2 python(R"re(ModuleNotFoundError:\s*No module named\s+['"]([^'"]+)['"])re");
  const re2::StringPiece in(output.data(), output.size());
  std::string what, m;
  // Node is tried first, so its message wins if the output holds both. `what` keeps the word Node
  // used, so that the report repeats it.
  if (RE2::PartialMatch(in, node, &what, &m)) {
    return "起不来：Node 模块加载失败，缺 " + QuoteNeedle(m) + "（Cannot find " + what + "）—— 装着，但这份安装是坏的";
  }
  if (RE2::PartialMatch(in, python, &m)) {
    return "起不来：Python 模块加载失败，缺 " + QuoteNeedle(m) +
           "（ModuleNotFoundError）—— 装着，但这份安装是坏的";
  }
  return "";
}

// Gives eight folders, "bin" and then "lib/node_modules" for each of four bases. The order is the
// precedence of the lookup: the user's own folders come before the system-wide ones.
std::vector<std::string> UnlinkedInstallRootsFor(std::string_view home, platform::Os os) {
  const std::string h(TrimSpace(home));
  if (h.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& base : {vocab::JoinForOS(os, {h, ".npm-global"}), vocab::JoinForOS(os, {h, ".local"}),
                                  std::string("/usr/local"), std::string("/opt/homebrew")}) {
    out.push_back(vocab::JoinForOS(os, {base, "bin"}));
    out.push_back(vocab::JoinForOS(os, {base, "lib", "node_modules"}));
  }
  return out;
}

// Tests for a file and not for permission bits. The absolute form keeps the result usable after a
// change of working folder.
std::string FirstExecutable(const std::string& path) {
  if (!IsFile(path)) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string LookupUnlinkedInstallIn(std::string_view rawName, std::string_view home, platform::Os os) {
  const std::string name(TrimSpace(rawName));
  // The name is joined to folders below, so one with a backslash is refused.
  if (name.empty() || name.find('\\') != std::string::npos) return "";
  for (const auto& root : UnlinkedInstallRootsFor(home, os)) {
    if (auto hit = FirstExecutable(vocab::JoinForOS(os, {root, name})); !hit.empty()) return hit;
    if (fs::path(root).filename() != "node_modules") continue;
    // Package folders, then scoped package folders, in lexical order; a
    // package folder whose name begins with "." never counts.
    std::vector<fs::path> packages;
    std::vector<fs::path> scoped;
    // A scope folder such as "@scope" goes into both searches: as an entry itself and through the
    // packages inside it.
    for (const auto& e : SortedEntries(root)) {
      packages.push_back(e);
      if (e.filename().string().starts_with("@")) {
        for (const auto& inner : SortedEntries(e)) scoped.push_back(inner);
      }
    }
    // All unscoped folders are tried before any scoped one, so "zeta/bin/x" is found ahead of
    // "@a/b/bin/x".
    for (const auto* list : {&packages, &scoped}) {
      for (const auto& pkg : *list) {
        if (pkg.filename().string().starts_with(".")) continue;
        if (auto hit = FirstExecutable((pkg / "bin" / name).string()); !hit.empty()) return hit;
      }
    }
  }
  return "";
}

std::string LookupUnlinkedInstall(std::string_view name) {
  auto home = platform::HomeDir();
  // If the home folder is unknown, an empty one is passed on, which gives no roots at all: the
  // system-wide folders are then not searched either.
  return LookupUnlinkedInstallIn(name, home.ok() ? *home : "", platform::HostOs());
}

}  // namespace runtimes
