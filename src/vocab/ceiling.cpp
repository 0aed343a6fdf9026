/*
 * Reads permission ceilings out of marker lines in task text and applies them to granted tiers.
 * ParseChildTaskMeta and StripChildTaskMeta share the test IsChildMarkerLine, so a line that can
 * be parsed is also one that is removed. NarrowByCeiling and TiersOutsideCeiling both ask
 * InCeiling, and with a ceiling present they split the tiers granted as true into two parts
 * without overlap.
 */
#include "vocab/ceiling.h"

#include <algorithm>
#include <set>

#include "vocab/text_util.h"

namespace vocab {
namespace {

constexpr std::string_view kMarkerPrefix = "[marrowbay:parent=";
constexpr std::string_view kPermsSep = " perms=";

// Trims the entries because a ceiling need not have passed NormalizeCeiling. A blank entry matches
// nothing, not even an empty tier name.
bool InCeiling(const std::vector<std::string>& ceiling, const std::string& tier) {
  for (const auto& e : ceiling) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty() && t == tier) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> NormalizeCeiling(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& raw : items) {
    std::string_view t = text::TrimSpace(raw);
    // These characters would break a marker line: a comma separates tiers, "]" closes the line and
    // a line break splits it. Such an item is dropped whole.
    if (t.empty() || t.find_first_of(",]\r\n") != std::string_view::npos) continue;
    if (!seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsChildMarkerLine(std::string_view line) {
  std::string_view t = text::TrimSpace(line);
  return t.size() >= kMarkerPrefix.size() && t.starts_with(kMarkerPrefix) && t.ends_with(']');
}

std::string StripChildTaskMeta(std::string_view text) {
  if (!text::Contains(text, kMarkerPrefix)) return std::string(text);
  std::vector<std::string_view> kept;
  for (std::string_view line : text::Split(text, '\n')) {
    if (!IsChildMarkerLine(line)) kept.push_back(line);
  }
  std::string joined = text::Join(kept, "\n");
  // Also drops line breaks that stood before or after the marker. Only the length of the trimmed
  // view is used, so erasing the string beneath it does no harm.
  joined.erase(text::TrimRightChars(joined, "\n").size());
  return joined;
}

ChildTaskMeta ParseChildTaskMeta(std::string_view text) {
  ChildTaskMeta meta;
  if (!text::Contains(text, kMarkerPrefix)) return meta;
  std::vector<std::string_view> lines = text::Split(text, '\n');
  // Walks backwards, so the last marker line wins and earlier ones are ignored.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!IsChildMarkerLine(lines[i])) continue;
    std::string_view t = text::TrimSpace(lines[i]);
    // The prefix and the final "]" may overlap in "[marrowbay:parent=]".
    std::string_view body = t.size() > kMarkerPrefix.size() ? t.substr(kMarkerPrefix.size(), t.size() - kMarkerPrefix.size() - 1)
                                                             : std::string_view();
    std::size_t sep = body.find(kPermsSep);
    if (sep == std::string_view::npos) {
      meta.parent = std::string(text::TrimSpace(body));
      return meta;
    }
    meta.parent = std::string(text::TrimSpace(body.substr(0, sep)));
    std::vector<std::string> tiers;
    for (std::string_view p : text::Split(body.substr(sep + kPermsSep.size()), ',')) tiers.emplace_back(p);
    // " perms=" with nothing after it still sets a ceiling, an empty one that allows nothing;
    // without that part the ceiling stays absent.
    meta.ceiling = NormalizeCeiling(tiers);
    return meta;
  }
  return meta;
}

TierGrants NarrowByCeiling(const TierGrants& granted, const Ceiling& ceiling) {
  if (!ceiling) return granted;
  TierGrants out;
  for (const auto& [tier, on] : granted) {
    if (on && InCeiling(*ceiling, tier)) out[tier] = true;
  }
  return out;
}

std::vector<std::string> TiersOutsideCeiling(const TierGrants& granted, const Ceiling& ceiling) {
  std::vector<std::string> out;
  if (!ceiling) return out;
  for (const auto& [tier, on] : granted) {
    if (on && !InCeiling(*ceiling, tier)) out.push_back(tier);
  }
  // Makes the order independent of how the grants are iterated.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vocab
