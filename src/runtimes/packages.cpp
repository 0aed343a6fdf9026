/*
 * Holds the per-system `cancel` facts and finds permission rules that name unknown tools in a
 * Runtime's argument list. Both tables are built on first use and stay unchanged afterwards, so
 * the references handed out remain valid. PlatformProfileFor looks a system up in the overlay rows
 * and makes up an unknown-level profile when none fits; UnknownPermRuleTools uses the flag
 * spellings to tell which arguments are rule lists.
 */
#include "runtimes/packages.h"

#include "base/unicode.h"
#include "runtimes/capabilities.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

const std::vector<PlatformOverlay>& PlatformCapabilityOverlays() {
  static const std::vector<PlatformOverlay> rows = [] {
    std::vector<PlatformOverlay> r;
    for (auto os : {platform::Os::kDarwin, platform::Os::kWindows, platform::Os::kLinux}) {
      PlatformOverlay o;
      o.os = std::string(platform::OsWord(os));
      o.caps["cancel"] = PlatformCancelFact(os);
      r.push_back(std::move(o));
    }
    return r;
  }();
  return rows;
}

std::pair<std::string, CapabilitySet> PlatformProfileFor(std::string_view name) {
  std::string n = base::ToLower(text::TrimSpace(name));
  for (const auto& row : PlatformCapabilityOverlays()) {
    if (row.os == n) return {row.os, row.caps};
  }
  // An unlisted system still gets a `cancel` entry, so callers can read that key for any name.
  CapabilitySet caps;
  caps["cancel"] = CapabilityFact{CapLevel::kUnknown, "这个平台（" + n +
                                                         "）在本仓库里没有对应的进程组实现记录：procgroup_* 只分了 "
                                                         "!windows 与 windows 两份，没验过的平台停在 unknown，不猜一个乐观值"};
  return {n, caps};
}

// Spellings must be lower case, since arguments are lower-cased before the lookup.
const std::set<std::string, std::less<>>& PermRuleFlagSpellings() {
  static const std::set<std::string, std::less<>> s = {"--allowedtools", "--allowed-tools", "--disallowedtools",
                                                      "--disallowed-tools"};
  return s;
}

std::vector<std::string> UnknownPermRuleTools(const std::vector<std::string>& args,
                                              const std::set<std::string, std::less<>>& vocabulary) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> reported;
  bool inList = false;
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') {
      // Each argument starting with "-" decides anew: a rule flag opens a list, any other flag
      // closes it. In `--allowedTools Read --model Foo`, Foo is therefore not taken for a tool.
      inList = PermRuleFlagSpellings().count(base::ToLower(arg)) > 0;
      continue;
    }
    if (!inList) continue;
    for (auto piece : text::Split(arg, ',')) {
      std::string_view part = text::TrimSpace(piece);
      std::string_view tool = part;
      if (auto paren = tool.find('('); paren != std::string_view::npos) tool = tool.substr(0, paren);
      tool = text::TrimSpace(tool);
      // Empty pieces, as in "Edit,,Read", are skipped. Repeats are tracked by bare tool name
      // across all flags, so WebFetch(x) after WebFetch adds nothing.
      if (tool.empty() || vocabulary.count(tool) || reported.count(tool)) continue;
      reported.insert(std::string(tool));
      // The whole rule is kept for the report: " Bash ( x ) " is looked up as "Bash" but listed as
      // "Bash ( x )".
      out.emplace_back(part);
    }
  }
  return out;
}

}  // namespace runtimes
