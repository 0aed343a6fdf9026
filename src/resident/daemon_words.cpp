/*
 * Sorts the words after `daemon` into a subcommand and two flags, checking them only once all are
 * read, and prints a Report as JSON.
 */
#include "resident/daemon_words.h"

#include "base/json.h"
#include "base/quote.h"

namespace resident {

base::Result<DaemonWords> ParseDaemonWords(const front::Words& words, std::initializer_list<std::string_view> known) {
  DaemonWords w;
  for (const auto& word : words) {
    if (word == "--json") w.json = true;
    else if (word == "--force") w.force = true;
    else if (w.sub.empty()) w.sub = word;
  }
  if (w.sub.empty()) w.sub = "status";
  // Flag rules come before the name check, so "restart --json" is told about --json, not about the
  // unknown name.
  if (w.json && w.sub != "status") {
    return base::Error::New("daemon --json 只支持 status（" + base::Quote(w.sub) + " 没有机器可读输出）", "usage");
  }
  if (w.force && w.sub != "install") {
    return base::Error::New("daemon --force 只对 install 有意义（" + base::Quote(w.sub) + " 不接受它）", "usage");
  }
  std::string list;
  for (std::string_view k : known) {
    if (k == w.sub) return w;
    // Grows while the names are tried, so after a full miss it holds all of them, as in "install /
    // uninstall".
    list += (list.empty() ? "" : " / ") + std::string(k);
  }
  return base::Error::New("daemon 只有 " + list + "，不认识 " + base::Quote(w.sub), "usage");
}

base::Error PrintStatusJson(const Report& r, std::ostream& out) {
  if (!base::WriteJsonIndentLineTo(out, ToJson(r))) return base::Error::New("写 JSON 失败");
  return {};
}

}  // namespace resident
