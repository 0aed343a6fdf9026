/*
 * Makes one entry stand for another, and removes folders without following such entries. LinkEntry
 * examines the target through its links, LinkFormsFor turns system, kind and writability into an
 * ordered list of forms, and MakeFirstLinkForm tries them until one works. RemoveTree is separate:
 * it examines the path without following links, empties a real folder depth first and collects
 * failures as it goes.
 */
#include "platform/entry_link.h"

#include "platform/beneath.h"
#include "platform/entry_ops.h"
#include "platform/file.h"

namespace platform {

std::string_view LinkFormName(LinkForm form) {
  switch (form) {
    case LinkForm::kSymbolic: return "symbolic link";
    case LinkForm::kJunction: return "directory junction";
    case LinkForm::kHardLink: return "hard link";
    case LinkForm::kCopy: return "copy";
  }
  return "?";
}

std::vector<LinkForm> LinkFormsFor(Os os, EntryKind target, bool read_only) {
  if (target != EntryKind::kFile && target != EntryKind::kDir) return {};
  if (os != Os::kWindows) return {LinkForm::kSymbolic};
  if (target == EntryKind::kDir) return {LinkForm::kJunction};
  if (read_only) return {LinkForm::kCopy};
  return {LinkForm::kHardLink, LinkForm::kCopy};
}

base::Result<LinkForm> MakeFirstLinkForm(const std::vector<LinkForm>& forms, const std::string& target,
                                         const std::string& link, const MakeLinkFn& make) {
  if (forms.empty()) return base::Error::New(link + ": 没有办法让它代表 " + target, "unsupported");
  // kind takes the first failure's kind and is emptied for good by one that differs: "exists"
  // twice stays "exists", while "exists" followed by another kind ends empty.
  std::string why, kind;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    base::Error err = make(forms[i], target, link);
    if (!err) return forms[i];
    why += (why.empty() ? "" : "; ") + std::string(LinkFormName(forms[i])) + ": " + err.message();
    // The failures' kind when they share one (a name already taken).
    kind = i == 0 || kind == err.kind() ? err.kind() : std::string();
  }
  return base::Error::New(link + " → " + target + " 做不成（" + why + "）", kind);
}

base::Result<LinkForm> LinkEntry(const std::string& target, const std::string& link) {
  auto st = StatPath(target, Follow::kLinks);
  if (!st.ok()) return st.error();
  // Only the owner's write bit counts: 0444 & 0200 is 0, so read-only, while 0644 & 0200 is not.
  // For a folder the result makes no difference.
  const bool read_only = (st->mode & 0200) == 0;
  return MakeFirstLinkForm(LinkFormsFor(HostOs(), st->kind, read_only), target, link, MakeLinkForm);
}

namespace {

// Removes what lies in the folder `rel` of `root`, each folder after its
// content; what cannot go is added to `failed`.
void RemoveBelow(const Beneath& root, const std::string& rel, std::vector<std::string>& failed) {
  auto entries = root.List(rel);
  if (!entries.ok()) {
    failed.push_back(entries.error().message());
    return;
  }
  for (const BeneathEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == EntryKind::kDir) {
      // A link that the listing showed as what it leads to is found out
      // here, and removed below as a link.
      auto st = root.Stat(child);
      if (st.ok() && st->kind == EntryKind::kDir) {
        RemoveBelow(root, child, failed);
        // Tried even if something inside could not be removed; the folder's own failure is then
        // listed as well.
        if (base::Error err = RemoveEmptyDir(root.root() + "/" + child)) failed.push_back(err.message());
        continue;
      }
      // Kind "link" falls through to Remove below. After another error it is unclear what the
      // entry is, so it is left in place and named.
      if (!st.ok() && !st.error().Is("link")) {
        failed.push_back(st.error().message());
        continue;
      }
    }
    // An entry that vanished since the listing is already in the wanted state.
    if (base::Error err = root.Remove(child); err && !err.Is("not_found")) failed.push_back(err.message());
  }
}

}  // namespace

base::Error RemoveTree(const std::string& path) {
  auto st = StatPath(path, Follow::kNoLinks);
  if (!st.ok()) return st.error().Is("not_found") ? base::Error() : st.error();
  // A link at the path itself ends here too and is removed as an entry, its target untouched.
  if (st->kind != EntryKind::kDir) return RemoveFile(path);
  auto root = Beneath::Open(path);
  if (!root.ok()) return root.error();
  std::vector<std::string> failed;
  RemoveBelow(*root, "", failed);
  // With something left inside, removing the folder could only fail and add a message without
  // news.
  if (failed.empty()) {
    if (base::Error err = RemoveEmptyDir(path)) failed.push_back(err.message());
  }
  if (failed.empty()) return {};
  std::string why;
  for (const auto& f : failed) why += (why.empty() ? "" : "; ") + f;
  return base::Error::New("remove " + path + ": " + why);
}

}  // namespace platform
