/*
 * Turns what is known about the resident executor into the status JSON, printed advice and an
 * installed/running answer, and checks whether an installed executor points at the right program
 * and project. UnitIdentityMismatch and AnnotateServing produce fixed words for what is wrong, and
 * PrintIdentityHuman turns those words into explanations. Reading the configuration yields the
 * wanted target, which GuardTarget compares with the installed one before an overwrite.
 * AnnotateServing needs the report's state filled in and has to run before the report is printed
 * or converted.
 */
#include "resident/status.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "vocab/text_util.h"

namespace resident {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

namespace {

// Starts from an explicit array so that an empty list becomes [] and not null.
base::Json TextList(const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Leaves the key out for an empty value, so readers of the document must expect it to be absent.
void PutIfSet(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Whitespace counts as blank, but any other text is returned untrimmed.
std::string BlankIfEmpty(std::string_view s) {
  return TrimSpace(s).empty() ? std::string("(读不出来)") : std::string(s);
}

}  // namespace

base::Json ToJson(const Report& r) {
  base::Json j = base::Json::object();
  j["schema"] = r.schema;
  j["platform"] = r.platform;
  j["state"] = r.state;
  // Three-valued: true, false, or null when it is unknown whether the executor runs.
  j["running"] = r.running ? base::Json(*r.running) : base::Json(nullptr);
  PutIfSet(j, "pid", r.pid);
  PutIfSet(j, "last_exit_code", r.last_exit_code);
  j["label"] = r.label;
  PutIfSet(j, "unit", r.unit);
  PutIfSet(j, "mechanism", r.mechanism);
  j["log"] = r.log;
  PutIfSet(j, "program", r.program);
  PutIfSet(j, "working_dir", r.working_dir);
  PutIfSet(j, "config_workspace", r.config_workspace);
  PutIfSet(j, "config_project_dir", r.config_project_dir);
  j["identity_mismatch"] = TextList(r.identity_mismatch);
  j["serving"] = TextList(r.serving);
  j["legacy_labels"] = TextList(r.legacy_labels);
  // Unlike the lists above, which appear even when empty, this one is left out when there is
  // nothing to tell.
  if (!r.detail.empty()) j["detail"] = TextList(r.detail);
  return j;
}

// Fails with the code "read" when the file cannot be read and "json" when its content is unusable;
// WantedTarget chooses its advice by that code. A key that is missing or null leaves its field
// empty and is no error.
base::Result<ConfigBinding> ReadConfigBinding(const std::string& config_path) {
  auto data = platform::ReadStateFile(config_path);
  if (!data.ok()) return base::Error::New(data.error().message(), "read");
  auto j = base::ParseJson(*data);
  if (!j.ok()) return base::Error::New(j.error().message(), "json");
  if (!j->is_object()) return base::Error::New("不是一个 JSON 对象", "json");
  ConfigBinding b;
  // Pairs each JSON key with the field it fills, so both get the same checks.
  for (auto [key, field] : {std::pair{"workspace", &b.workspace}, std::pair{"path", &b.path}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Error::New(std::string(key) + " 必须是文本", "json");
    *field = it->get<std::string>();
  }
  return b;
}

// Any failure gives two empty strings, so a caller cannot tell a broken configuration from an
// unbound one; WantedTarget reports the difference.
std::pair<std::string, std::string> CurrentBinding(const std::string& config_path) {
  if (config_path.empty()) return {};
  auto b = ReadConfigBinding(config_path);
  if (!b.ok()) return {};
  return {b->workspace, b->path};
}

base::Result<Target> WantedTarget(const std::string& config_path, const std::string& program, std::string_view prog) {
  if (program.empty()) return base::Error::New("取不到本程序路径");
  auto b = ReadConfigBinding(config_path);
  // An unreadable file most likely means that no pairing was done yet, so this case suggests it,
  // while bad JSON is reported as such below.
  if (!b.ok() && b.error().Is("read")) {
    return base::Error::New("读不到 " + config_path + "：" + b.error().message() + "\n先跑一次 " + std::string(prog) +
                            " pair（或 init）");
  }
  if (!b.ok()) return base::Error::New(config_path + " 不是合法 JSON：" + b.error().message());
  if (b->path.empty()) return base::Error::New("配置里没有 path（项目目录）。在项目根目录下重跑一次 pair");
  std::error_code ec;
  // With `ec` a failed lookup counts as "not a directory" instead of throwing.
  if (!fs::is_directory(b->path, ec)) return base::Error::New("配置里的项目目录不存在：" + b->path);
  return Target{program, b->path};
}

// Resolves links when the path exists and otherwise just tidies the text, so paths that are
// already gone can still be compared: a missing "/x/./y/../z/" becomes "/x/z". The root "/" keeps
// its slash. Blank input gives an empty string.
std::string CanonPath(std::string_view path) {
  std::string t(TrimSpace(path));
  if (t.empty()) return {};
  std::error_code ec;
  fs::path p = fs::canonical(t, ec);
  if (ec) p = t;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A blank path equals nothing, not even another blank one, so unreadable targets never pass as a
// match. Letter case is ignored on "windows" alone.
bool SamePathishOn(std::string_view platform, std::string_view a, std::string_view b) {
  if (TrimSpace(a).empty() || TrimSpace(b).empty()) return false;
  std::string ca = CanonPath(a), cb = CanonPath(b);
  if (platform == "windows") return vocab::text::EqualFoldText(ca, cb);
  return ca == cb;
}

// With neither path readable the result is that single word, since no other check would mean
// anything. Otherwise the words add up: a deleted working directory that also differs from the
// configured one gives both kUnitWorkdirMissing and kUnitWorkdirNeConfigDir.
std::vector<std::string> UnitIdentityMismatch(std::string_view platform, const std::string& program,
                                              const std::string& working_dir, const std::string& config_dir) {
  if (TrimSpace(program).empty() && TrimSpace(working_dir).empty()) return {std::string(kUnitTargetUnreadable)};
  std::vector<std::string> words;
  std::error_code ec;
  if (!program.empty() && !fs::exists(program, ec)) words.emplace_back(kUnitProgramMissing);
  if (!working_dir.empty() && !fs::is_directory(working_dir, ec)) words.emplace_back(kUnitWorkdirMissing);
  if (!working_dir.empty() && !TrimSpace(config_dir).empty() && !SamePathishOn(platform, working_dir, config_dir)) {
    words.emplace_back(kUnitWorkdirNeConfigDir);
  }
  return words;
}

void AnnotateServing(Report& r, const base::Result<front::RunLockScan>& scan) {
  // A failed scan says nothing about what is served, so the report must not claim that nothing is.
  if (!scan.ok()) return;
  std::set<std::string> seen;
  for (const auto& owner : scan->live) {
    std::string ws(TrimSpace(owner.workspace));
    // Compares in lower case but keeps the first spelling: owners "Ab" and "ab" give one entry,
    // "Ab".
    if (ws.empty() || !seen.insert(vocab::text::AsciiLower(ws)).second) continue;
    r.serving.push_back(ws);
  }
  // Sorted so that the order of the scan does not show in the output.
  std::sort(r.serving.begin(), r.serving.end());
  if (r.state == kRunning && r.serving.empty()) r.identity_mismatch.emplace_back(kServingNothing);
}

// Lets an install go ahead when nothing is installed or both paths already match. Any other target
// is refused with the code "refused" unless `force` is set, and then the change is printed
// instead. An unreadable current target matches nothing, so replacing it needs `force` too.
base::Error GuardTarget(std::string_view platform, const Target& current, bool exists, bool force,
                        const Target& wanted, std::string_view prog, std::ostream& out) {
  if (!exists) return {};
  if (SamePathishOn(platform, current.program, wanted.program) &&
      SamePathishOn(platform, current.working_dir, wanted.working_dir)) {
    return {};
  }
  std::string cmp = "  现在指着  " + BlankIfEmpty(current.program) + "\n            " +
                    BlankIfEmpty(current.working_dir) + "\n  要改成    " + BlankIfEmpty(wanted.program) +
                    "\n            " + BlankIfEmpty(wanted.working_dir);
  if (!force) {
    return base::Error::New(
        "拒绝覆盖：这台机器上已经有一份常驻，而它指的不是同一个东西（要改就加 --force）\n" + cmp +
            "\n  这一份是**这台机器替谁干活**的落点，不是一个可以顺手重写的缓存。\n"
            "  验收/冒烟脚本请隔离 HOME 或换一个 Label，不要动用户的那一份。\n  真要改：" +
            std::string(prog) + " daemon install --force",
        "refused");
  }
  out << "⚠️ --force：把这台机器的常驻改到别处\n" << cmp << "\n";
  return {};
}

void PrintNoResident(std::string_view prog, std::ostream& out) {
  out << "✗ 没装常驻\n  现在手机上说的话，只有你自己开着 " << prog << " run 时才有人接。\n  装上：" << prog
      << " daemon install\n";
}

std::string DaemonStartHint(std::string_view mechanism, std::string_view prog) {
  const std::string p(prog);
  if (mechanism == "scheduled_task") return p + " run（就地起它）；或 " + p + " daemon install（重装一次，它会立刻拉起）";
  if (mechanism == "systemd_user") return p + " daemon start";
  return p + " service start";
}

namespace {

// Why a resident executor that runs serves nothing, as it holds where it runs.
void PrintServingNothing(const Report& r, std::ostream& out) {
  out << "     · 进程在，但它**没有在服务任何工作区** —— 手机上发的任务不会有人接。\n";
  // Returns early because the advice further down concerns macOS privacy permissions.
  if (r.platform == "linux") {
    out << "       最常见的原因：它卡在开工之前（工作目录读不到、配置或网关不对）。\n"
        << "       看它到底卡在哪：tail -n 40 " << r.log << "\n";
    return;
  }
  out << "       最常见的原因：工作目录在「文稿 / 桌面 / 下载」下，\n"
      << "       常驻碰不到它（macOS 隐私授权），卡在开工之前。\n"
      << "       看它到底卡在哪：tail -n 40 " << r.log << "\n"
      << "       授权：系统设置 → 隐私与安全性 → 文件与文件夹 → vantrel\n";
}

std::string DefinitionWord(std::string_view platform) {
  if (platform == "linux") return "单元文件";
  return "plist";
}

}  // namespace

// Prints nothing when there is no mismatch, so callers need not check first. A word that matches
// no branch below adds no line.
void PrintIdentityHuman(const Report& r, std::string_view prog, std::ostream& out) {
  if (r.identity_mismatch.empty()) return;
  out << "\n  ⚠️ 有进程在跑 ≠ 跑的是对的东西：\n";
  if (!r.program.empty()) out << "     常驻的二进制   " << r.program << "\n";
  if (!r.working_dir.empty()) out << "     常驻的工作目录 " << r.working_dir << "\n";
  if (!r.config_project_dir.empty()) {
    // Shows at most the first eight characters of the workspace; a shorter one is printed whole.
    out << "     本机现在绑的   " << r.config_project_dir << "（工作区 " << r.config_workspace.substr(0, 8) << "）\n";
  }
  for (const auto& w : r.identity_mismatch) {
    if (w == kUnitProgramMissing) {
      out << "     · 那个二进制已经不在磁盘上了（出包中间物被清掉的那一种）\n";
    } else if (w == kUnitWorkdirMissing) {
      out << "     · 那个工作目录已经不在了（临时目录 / worktree 被清掉的那一种）\n";
    } else if (w == kServingNothing) {
      PrintServingNothing(r, out);
    } else if (w == kUnitTargetUnreadable) {
      out << "     · 这份 " << DefinitionWord(r.platform) << " 读不出它要跑什么（被手工改过？）\n";
    } else if (w == kUnitWorkdirNeConfigDir) {
      out << "     · 常驻还在旧目录里干活，手机上发的任务落在另一个工作区\n";
    }
  }
  out << "     对不上就重装一次：" << prog << " daemon install --force\n";
}

// The pair is installed, then running. For the two states in the middle `running` is copied from
// the report and may itself be unset. A state not listed here gives a default-constructed answer,
// not "not installed".
InstalledRunning ReportInstalledRunning(const Report& r) {
  if (r.state == kRunning) return {true, true};
  if (r.state == kNotInstalled) return {false, false};
  if (r.state == kInstalledNotLoaded || r.state == kInstalledNotRunning) return {true, r.running};
  if (r.state == kInstalledStateUnknown) return {true, std::nullopt};
  return {};
}

}  // namespace resident
