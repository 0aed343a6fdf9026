/*
 * Works out where managed toolchains live and prepares the environment in which commands find
 * them. The functions ending in For take the system and the base folder as arguments and only
 * build strings, while their counterparts read both from the current machine. The environment is a
 * list of NAME=value strings, and all lookups and edits go through one key comparison that knows
 * the system's case rule. ApplyToolchainEnv feeds briefly remembered search lists into the
 * explicit variant, which does the editing.
 */
#include "provision/toolchain_roots.h"

#include <set>

#include "base/unicode.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "provision/machine.h"
#include "provision/memo.h"
#include "vocab/command_env.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"
#include "vocab/toolchain_roots.h"

namespace provision {

std::string JoinForOS(platform::Os os, const std::vector<std::string>& parts) { return vocab::JoinForOS(os, parts); }

// A blank home gives an empty string, which callers have to test for; joining it anyway would
// yield a path not tied to any user. On Linux "/home/ann" gives "/home/ann/.marrowbay/toolchains".
std::string ManagedToolchainsRootFor(platform::Os os, const std::string& home) {
  std::string h(vocab::text::TrimSpace(home));
  if (h.empty()) return {};
  return JoinForOS(os, {h, ".marrowbay", "toolchains"});
}

std::string ManagedToolchainBinFor(platform::Os os, const std::string& home, const std::string& tool) {
  std::string root = ManagedToolchainsRootFor(os, home);
  if (root.empty() || vocab::text::TrimSpace(tool).empty()) return {};
  return JoinForOS(os, {root, tool, "bin"});
}

// The system only decides how the parts are joined; a blank folder is what leaves the list empty.
std::vector<std::string> LegacyManagedToolchainsRootsFor(platform::Os os, const std::string& localAppData) {
  std::string f(vocab::text::TrimSpace(localAppData));
  if (f.empty()) return {};
  return {JoinForOS(os, {f, "MarrowBay", "toolchains"})};
}

std::string ManagedToolchainsRoot() { return ManagedToolchainsRootFor(M().Os(), UserHomeForToolchains()); }

std::string ManagedToolchainBin(const std::string& tool) {
  return ManagedToolchainBinFor(M().Os(), UserHomeForToolchains(), tool);
}

// The current root comes first, so a search in list order prefers it to an older location.
std::vector<std::string> ManagedToolchainRootsForLookup() {
  const Machine& m = M();
  std::vector<std::string> out;
  if (std::string root = ManagedToolchainsRoot(); !root.empty()) out.push_back(root);
  for (auto& r : LegacyManagedToolchainsRootsFor(m.Os(), m.Getenv("LOCALAPPDATA"))) out.push_back(r);
  return out;
}

std::vector<std::string> ManagedToolchainBinCandidates(const std::string& tool) {
  if (vocab::text::TrimSpace(tool).empty()) return {};
  std::vector<std::string> out;
  std::string t(vocab::text::TrimSpace(tool));
  for (const auto& root : ManagedToolchainRootsForLookup()) out.push_back(JoinForOS(M().Os(), {root, t, "bin"}));
  return out;
}

// An entry without "=" matches nothing. On Windows "Path=x" matches the name "PATH"; elsewhere
// case has to agree.
bool EqFoldKey(std::string_view entry, std::string_view name, platform::Os os) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = entry.substr(0, eq);
  if (os == platform::Os::kWindows) return base::EqualFold(key, name);
  return key == name;
}

// The first match wins, and the value starts after the first "=", so "A=b=c" gives "b=c". An unset
// name and an empty value both return "".
std::string EnvLookup(const std::vector<std::string>& env, std::string_view name, platform::Os os) {
  for (const auto& e : env) {
    if (EqFoldKey(e, name, os)) return e.substr(e.find('=') + 1);
  }
  return {};
}

// Returns the name as the environment spells it, for instance "Path", so that a rewrite can keep
// that spelling.
std::string EnvKey(const std::vector<std::string>& env, std::string_view name, platform::Os os) {
  for (const auto& e : env) {
    if (EqFoldKey(e, name, os)) return e.substr(0, e.find('='));
  }
  return {};
}

// Puts the folders not yet on the path in front of it, in the given order. With PATH=/usr/bin and
// the folders /a and /usr/bin the result is /a:/usr/bin: a folder already listed keeps its place.
std::vector<std::string> PrependPath(const std::vector<std::string>& env, const std::vector<std::string>& folders,
                                     platform::Os os) {
  std::string key = EnvKey(env, "PATH", os);
  if (key.empty()) key = "PATH";
  const std::string current = EnvLookup(env, key, os);
  const char sep = platform::PathListSeparator(os);
  std::set<std::string> known;
  for (auto piece : vocab::text::Split(current, sep)) {
    // Both sides are cleaned before comparing, so two spellings of one folder count as the same.
    if (!piece.empty()) known.insert(vocab::CleanPath(piece, os));
  }
  std::vector<std::string> chosen;
  for (const auto& f : folders) {
    if (!known.count(vocab::CleanPath(f, os))) chosen.push_back(f);
  }
  if (chosen.empty()) return env;
  std::string value = vocab::text::Join(chosen, std::string(1, sep));
  // No separator is added to an empty path, since an empty piece can be read as the current
  // folder.
  if (!current.empty()) value += sep + current;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool replaced = false;
  for (const auto& e : env) {
    // Every entry that matches is rewritten, so duplicates cannot keep an older value.
    if (EqFoldKey(e, key, os)) {
      out.push_back(key + "=" + value);
      replaced = true;
    } else {
      out.push_back(e);
    }
  }
  if (!replaced) out.push_back(key + "=" + value);
  return out;
}

std::vector<std::string> ApplyToolchainEnvWith(std::vector<std::string> env, const std::vector<std::string>& dirs,
                                               const std::vector<std::string>& sdkRoots, platform::Os os) {
  if (!dirs.empty()) env = PrependPath(env, dirs, os);
  std::string sdk;
  for (const auto& root : sdkRoots) {
    // Candidates are in order of preference; the first that exists as a folder is used.
    if (platform::IsFolder(root)) {
      sdk = root;
      break;
    }
  }
  if (sdk.empty()) return env;
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    // A value already set is left alone, but an empty one counts as unset and is overwritten in
    // place below.
    if (!EnvLookup(env, name, os).empty()) continue;
    const std::string entry = std::string(name) + "=" + sdk;
    bool replaced = false;
    for (auto& e : env) {
      if (EqFoldKey(e, name, os)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

namespace {

struct SearchLists {
  std::vector<std::string> dirs;
  std::vector<std::string> sdkRoots;
};

Memo<SearchLists>& SearchListsMemo() {
  // Built on first use and kept for two seconds, so a burst of commands does not repeat the search
  // each time.
  static Memo<SearchLists> memo(
      [] { return SearchLists{vocab::ToolchainSearchDirs(), vocab::AndroidSDKRoots(UserHomeForToolchains())}; },
      std::chrono::seconds(2));
  return memo;
}

}  // namespace

std::vector<std::string> ApplyToolchainEnv(std::vector<std::string> env) {
  SearchLists lists = SearchListsMemo().Get();
  return ApplyToolchainEnvWith(std::move(env), lists.dirs, lists.sdkRoots, M().Os());
}

// Call this after a change to the installed tools; otherwise the remembered lists may hide it
// until the two seconds are over.
void ForgetToolchainSearchDirs() { SearchListsMemo().Forget(); }

}  // namespace provision
