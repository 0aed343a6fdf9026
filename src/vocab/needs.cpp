/*
 * Reads a task text with word lists and regular expressions and turns what it finds into
 * permission needs. RequiredCapabilities runs the checks in turn: commands in backticks or after a
 * run verb go through the command classifier, while web, artifact, service and deletion wishes are
 * recognised by words. The findings meet in a NeedMap, which keeps one per tier. A caller can then
 * split the result with MissingCapabilities, look for an implied write with WriteEntailedByExec,
 * and word the question with NeedSummary. Nothing is kept between calls except the compiled
 * expressions.
 */
#include "vocab/needs.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "vocab/command_class.h"
#include "vocab/command_env.h"
#include "vocab/probes.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

// The word lists are searched as plain substrings of lower-cased text, so their Latin entries must
// be lower-case to match. One hit from this list is enough for a web need.
constexpr std::string_view kWebWords[] = {"上网", "联网", "网上", "互联网", "搜索一下", "搜一下", "搜索引擎",
                                          "google", "谷歌", "bing", "必应", "百度", "web search", "websearch",
                                          "search the web", "search online", "查一下网上", "网络检索", "联网检索"};
// Words for freshness are too common to mean the web by themselves; they count together with a hit
// in kTopicWords.
constexpr std::string_view kFreshWords[] = {"最新", "今天", "今日", "现在", "当前", "实时", "近期", "本周",
                                            "本月", "latest", "current", "today", "recent", "up-to-date",
                                            "real-time"};
constexpr std::string_view kTopicWords[] = {"新闻", "资讯", "行情", "股价", "汇率", "价格", "市值", "财报",
                                            "公告", "政策", "法规", "官网", "官方文档", "发布", "版本号",
                                            "release", "news", "price", "stock", "market", "documentation",
                                            "changelog", "竞品", "友商", "市场", "融资", "招聘"};
// FirstHit reports by list order, so 安装 has to stand before 装: otherwise the evidence for 安装 nginx
// would read 装…nginx.
constexpr std::string_view kSysopsVerbs[] = {"安装", "装", "启动", "起停", "重启", "停掉", "停止", "reload", "卸载",
                                             "install", "start", "restart", "stop", "enable", "disable",
                                             "uninstall", "upgrade"};
// The trailing spaces keep short names such as "apt " from matching the start of a longer word.
constexpr std::string_view kSysopsObjects[] = {"homebrew", "brew ", "brew services", "apt ", "apt-get", "yum ",
                                               "dnf ", "pacman", "systemctl", "launchctl", "service ", "nginx",
                                               "certbot", "pfctl", "supervisorctl", "pm2 "};
constexpr std::string_view kArtifactVerbs1[] = {"生成", "做出", "做一份", "导出", "输出", "产出", "打包", "构建",
                                                "编译", "generate", "export", "build", "produce", "compile",
                                                "render"};
constexpr std::string_view kArtifactObjects1[] = {"ppt", "pptx", "幻灯", "演示文稿", "pdf", "docx", "word 文档",
                                                  "xlsx", "excel", "表格文件", "报告文件", "安装包", "二进制",
                                                  "压缩包", "zip", "图表文件", "apk", "aab"};
constexpr std::string_view kArtifactVerbs2[] = {"跑通", "跑一遍", "跑完", "run", "执行"};
constexpr std::string_view kArtifactObjects2[] = {"测试", "单测", "test", "tests", "benchmark", "基准测试"};
constexpr std::string_view kDeletionVerbs[] = {"删掉", "删除", "删了", "移除", "清空", "清除", "干掉", "delete",
                                               "remove", "unlink", "rmdir", "wipe", "erase"};
// These words suggest that something inside a file is to go, such as a function or a comment, and
// not the file itself. One of them drops the whole sentence.
constexpr std::string_view kDeletionExclusions[] = {
    "里", "中的", "内的", "内部", "这段", "这几行", "这一行", "这行", "这个函数", "这个方法", "这个类",
    "这个变量", "注释", "日志", "死代码", "import ", " in ", " inside ", " within ", " line ", " lines ",
    "function", "method", "comment", "unused"};

const RE2& QuotedCommand() {
  static const RE2 re("`{1,3}([^`]{1,200})`{1,3}");
  return re;
}
const RE2& ScriptFile() {
  static const RE2 re(R"((?i)([\w./\-]+\.(?:py|sh|bash|zsh|js|mjs|rb|pl)\b))");
  return re;
}
// Longer verbs come first in the alternation. With 跑 in front, 跑一下 ./build.sh would capture 一下 in
// place of ./build.sh. The capture ends at the first space or listed punctuation mark, so it holds
// one word.
const RE2& RunPhrase() {
  static const RE2 re(R"((?i)(?:跑一下|跑一跑|跑|执行|运行|run|execute)\s*[:：]?\s*([^\s，,。；;]{2,80}))");
  return re;
}
// Takes sudo with one to six following words, because RunPhrase would stop at the space and see no
// more than sudo.
const RE2& SudoRunPhrase() {
  static const RE2 re(
      R"((?i)(?:跑一下|跑一跑|跑|执行|运行|run|execute)\s*[:：]?\s*(sudo(?:\s+[^\s，,。；;（）()]+){1,6}))");
  return re;
}
const RE2& WebAddress() {
  static const RE2 re(R"((https?://[^\s"'`,)）】]+))");
  return re;
}
// Three forms count as a path: one starting with a slash, ~/ or dots, one with a slash after a
// name, such as build/, and a bare name with an extension. The extension must begin with a letter,
// so a number such as 1.2 is not a file.
const RE2& PathToken() {
  static const RE2 re(
      R"(((?:[~.]{0,2}/[\w.\-/]+)|(?:[\w\-]+/[\w.\-/]*)|(?:[\w\-]+\.[A-Za-z][A-Za-z0-9]{0,7})\b))");
  return re;
}
// The command must follow the start, a space or a shell separator and be followed by a space, so
// the end of a word such as "form" does not count.
const RE2& RemoveCommand() {
  static const RE2 re(R"((?i)(?:^|[\s;&|`(])(rm|rmdir|unlink)\s+)");
  return re;
}
const RE2& WholeDelete() {
  static const RE2 re(R"(\b(?:delete|remove)\b)");
  return re;
}

bool Contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Collects needs by tier, so that the user is asked once per tier however many commands call for
// it.
class NeedMap {
 public:
  void Add(const CapabilityNeed& n) {
    // Reading needs no approval, and an empty tier names nothing to approve.
    if (n.perm.empty() || n.perm.str() == tier::kRead) return;
    auto it = m_.find(n.perm.str());
    if (it == m_.end()) {
      m_.emplace(n.perm.str(), n);
    } else if (n.evidence.size() > it->second.evidence.size()) {
      // The longer evidence replaces the shorter one; on equal length the earlier find stays.
      // After `touch a`, `touch bb` and `touch cc` the map holds `touch bb`.
      it->second = n;
    }
  }
  void Add(const std::optional<CapabilityNeed>& n) {
    if (n) Add(*n);
  }
  std::vector<CapabilityNeed> InTierOrder() const {
    std::vector<CapabilityNeed> out;
    // The map is sorted by key text, so the order comes from AllPermKeys; a need whose tier is not
    // in that list is not returned.
    for (const auto& k : AllPermKeys()) {
      if (auto it = m_.find(k.str()); it != m_.end()) out.push_back(it->second);
    }
    return out;
  }

 private:
  std::map<std::string, CapabilityNeed> m_;
};

// Classifies with a default CommandEnv, as a task text carries no environment to pass along.
CommandClass ClassifyPlain(std::string_view cmd) { return ClassifyCommandIn(cmd, CommandEnv{}); }

}  // namespace

CapabilityNeed MakeNeed(std::string_view perm, std::string_view cls, std::string evidence, std::string why,
                        std::string target) {
  CapabilityNeed n;
  n.perm = PermKey(perm);
  n.klass = CommandClass(cls);
  n.evidence = std::move(evidence);
  n.why = std::move(why);
  n.target = std::move(target);
  return n;
}

// An empty result means no hit, so the lists must not contain an empty entry.
std::string FirstHit(std::string_view text, std::span<const std::string_view> list) {
  for (auto w : list) {
    if (Contains(text, w)) return std::string(w);
  }
  return {};
}

std::vector<std::string> IntentSentences(std::string_view text) {
  static constexpr std::string_view kCuts[] = {"。", "！", "？", "；", "\n", "!", "?", ";"};
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  // Closes the piece from start to the given end; two marks in a row give an empty piece, which is
  // dropped.
  auto flush = [&](std::size_t end) {
    std::string piece(base::Trim(text.substr(start, end - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  while (i < text.size()) {
    std::size_t cut = 0;
    for (auto c : kCuts) {
      if (text.substr(i, c.size()) == c) {
        cut = c.size();
        break;
      }
    }
    if (cut) {
      flush(i);
      i += cut;
      start = i;
    } else {
      // Stepping by single bytes is fine for UTF-8: the first byte of a wide mark cannot occur
      // inside another character, so no character is cut in half.
      ++i;
    }
  }
  // The text after the last mark is a sentence too.
  flush(text.size());
  return out;
}

bool HasDeletionVerb(std::string_view sentence) {
  for (auto v : kDeletionVerbs) {
    // As substrings these two would also match "deleted" or "removed"; WholeDelete below tests
    // them as whole words.
    if (v == "delete" || v == "remove") continue;
    if (Contains(sentence, v)) return true;
  }
  if (RE2::PartialMatch(sentence, WholeDelete())) return true;
  return RE2::PartialMatch(sentence, RemoveCommand());
}

std::optional<CapabilityNeed> DeletionIntentFrom(std::string_view text) {
  for (const auto& s : IntentSentences(text)) {
    std::string low = base::ToLower(s);
    // Both conditions apply to the same sentence. "delete the cache in tmp/x" has a verb and a
    // path, but " in " rules it out.
    if (!HasDeletionVerb(low) || !FirstHit(low, kDeletionExclusions).empty()) continue;
    re2::StringPiece m;
    // Searches the sentence as written, not its lower-cased copy, so the target keeps the case of
    // the file name. A sentence without a path is skipped and the next one is tried.
    if (!RE2::PartialMatch(s, PathToken(), &m)) continue;
    std::string target(m.data(), m.size());
    if (target.empty()) continue;
    return MakeNeed(tier::kDanger, cls::kDestructive, s,
                "任务里写着「" + s + "」—— 指名道姓要删掉 " + target + "，属于「删除 / 迁移数据」这一档", target);
  }
  return std::nullopt;
}

// Tries three signs from the most to the least direct and returns at the first: a web word, an
// address outside this machine, then a fresh-topic question.
std::optional<CapabilityNeed> WebNeedFromText(std::string_view text) {
  std::string low = base::ToLower(TrimBlank(text));
  if (low.empty()) return std::nullopt;
  if (std::string w = FirstHit(low, kWebWords); !w.empty()) {
    return MakeNeed(tier::kWeb, cls::kNetworkAccess, w, "任务里写着「" + w + "」—— 这一步要访问互联网");
  }
  re2::StringPiece in(text.data(), text.size()), m;
  // Each find moves the input forward, so a local address is passed over and a later public one
  // still counts. If they are all local, the topic check below decides.
  while (RE2::FindAndConsume(&in, WebAddress(), &m)) {
    std::string addr(m.data(), m.size());
    std::string host = HostOfURLish(addr);
    if (!IsLocalHost(host)) {
      return MakeNeed(tier::kWeb, cls::kNetworkAccess, addr, "任务里给了一个网址（" + addr + "）—— 要打开它得访问互联网");
    }
  }
  std::string fresh = FirstHit(low, kFreshWords), topic = FirstHit(low, kTopicWords);
  // For 查一下最新的汇率 the hits are 最新 and 汇率, which gives the evidence 最新…汇率.
  if (!fresh.empty() && !topic.empty()) {
    return MakeNeed(tier::kWeb, cls::kNetworkAccess, fresh + "…" + topic,
                "任务要的是「" + fresh + "」的「" + topic + "」—— 这类答案不在本机，要访问互联网");
  }
  return std::nullopt;
}

std::optional<CapabilityNeed> SysopsIntentFrom(std::string_view text) {
  // The added space lets entries that end in one, such as "apt ", match at the very end of the
  // text.
  std::string low = base::ToLower(TrimBlank(text)) + " ";
  std::string verb = FirstHit(low, kSysopsVerbs), object = FirstHit(low, kSysopsObjects);
  if (verb.empty() || object.empty()) return std::nullopt;
  std::string obj(base::Trim(object));
  return MakeNeed(tier::kSysops, cls::kSysops, verb + "…" + obj,
              "任务要「" + verb + "」" + obj + " —— 装系统包 / 起停系统服务属于「" + "系统运维" + "」");
}

std::vector<CapabilityNeed> RequiredCapabilities(std::string_view text) {
  if (TrimBlank(text).empty()) return {};
  NeedMap needs;
  // Turns a command into a need. One of unknown class is dropped, unless the caller allows the
  // fallback and the command names a script file; then it counts as artifact generation. The map
  // still discards it if its tier is read.
  auto classified = [&](const std::string& cmd, std::string_view head, std::string_view mid, bool script_fallback) {
    CommandClass c = ClassifyPlain(cmd);
    if (c.str() == cls::kUnknown) {
      if (!script_fallback || !RE2::PartialMatch(cmd, ScriptFile())) return;
      c = CommandClass(cls::kArtifactGeneration);
    }
    needs.Add(MakeNeed(c.NeededPermission().str(), c.str(), cmd,
                   std::string(head) + cmd + "`，" + std::string(mid) + c.Label() + "」"));
  };
  {
    re2::StringPiece in(text.data(), text.size()), g;
    while (RE2::FindAndConsume(&in, QuotedCommand(), &g)) {
      std::string cmd(base::Trim(std::string_view(g.data(), g.size())));
      if (cmd.empty()) continue;
      // No fallback here: a script name in backticks may just be mentioned, without a request to
      // run it.
      classified(cmd, "任务里写着 `", "属于「", false);
    }
  }
  needs.Add(WebNeedFromText(text));
  std::string first_script;
  {
    re2::StringPiece in(text.data(), text.size()), m;
    // Remembered as evidence for the artifact rows below, where a script name tells the user more
    // than the matched words.
    if (RE2::PartialMatch(in, ScriptFile(), &m)) first_script = std::string(m.data(), m.size());
  }
  {
    re2::StringPiece in(text.data(), text.size()), g;
    while (RE2::FindAndConsume(&in, SudoRunPhrase(), &g)) {
      std::string cmd(base::Trim(std::string_view(g.data(), g.size())));
      if (cmd.empty()) continue;
      classified(cmd, "任务要求跑 `", "那一步属于「", false);
    }
  }
  {
    re2::StringPiece in(text.data(), text.size()), g;
    while (RE2::FindAndConsume(&in, RunPhrase(), &g)) {
      std::string word(base::Trim(std::string_view(g.data(), g.size())));
      // RunPhrase catches the bare word sudo from a sudo command; the loop above has already
      // classified the whole command.
      if (word.empty() || AsciiLower(word) == "sudo") continue;
      classified(word, "任务要求跑 `", "那一步属于「", true);
    }
  }
  std::string low = base::ToLower(text);
  // Verbs pair with the objects of their own row: 生成 with pdf or 跑通 with 测试, but not 生成 with 测试.
  std::span<const std::string_view> rows[2][2] = {{kArtifactVerbs1, kArtifactObjects1},
                                                  {kArtifactVerbs2, kArtifactObjects2}};
  for (auto& row : rows) {
    std::string verb = FirstHit(low, row[0]), object = FirstHit(low, row[1]);
    if (verb.empty() || object.empty()) continue;
    needs.Add(MakeNeed(tier::kExec, cls::kArtifactGeneration, first_script.empty() ? verb + object : first_script,
                   "任务要「" + verb + object + "」—— 产物做不出来就不算交付，而做出来要跑一次生成脚本"));
  }
  needs.Add(SysopsIntentFrom(text));
  needs.Add(DeletionIntentFrom(text));
  return needs.InTierOrder();
}

MissingNeeds MissingCapabilities(const std::vector<CapabilityNeed>& needs, const GrantedTiers& granted) {
  MissingNeeds out;
  for (const auto& n : needs) {
    if (IsGranted(granted, n.perm.str())) continue;
    // The class is tested as well as the tier, so a credential need lands in never even when its
    // own tier could be granted.
    if (n.perm.str() == tier::kDanger || n.klass.str() == cls::kCredentialAccess) {
      out.never.push_back(n);
    } else {
      out.grantable.push_back(n);
    }
  }
  return out;
}

std::vector<CapabilityNeed> WriteEntailedByExec(const std::vector<CapabilityNeed>& needs,
                                                const GrantedTiers& granted) {
  if (IsGranted(granted, tier::kWrite)) return {};
  // A write need already in the list will be asked for anyway, and a second one would ask twice.
  for (const auto& n : needs) {
    if (n.perm.str() == tier::kWrite) return {};
  }
  for (const auto& n : needs) {
    if (n.perm.str() != tier::kExec) continue;
    const std::string& k = n.klass.str();
    if (k != cls::kBuildTest && k != cls::kPackageInstall && k != cls::kArtifactGeneration) continue;
    CapabilityNeed w;
    w.perm = PermKey(std::string(tier::kWrite));
    // The class stays that of the exec need, so the write need shows which kind of work it comes
    // from.
    w.klass = n.klass;
    w.evidence = n.evidence;
    w.why = "跑 `" + n.evidence + "` 的产物要落盘 —— 只批「执行」不批「写入」，" +
            "这条任务照样到不了终点（还得再问一次）。所以两档放在同一张卡上，各自写明";
    return {w};
  }
  return {};
}

std::string NeedSummary(const std::vector<CapabilityNeed>& needs) {
  if (needs.empty()) return {};
  std::string labels;
  std::vector<std::string> whys;
  for (std::size_t i = 0; i < needs.size(); ++i) {
    if (i) labels += "」「";
    labels += needs[i].perm.Label();
    whys.push_back(needs[i].why);
  }
  // Reasons are sorted by their bytes while the labels keep the order of the needs, so the first
  // reason need not belong to the first label.
  std::sort(whys.begin(), whys.end());
  std::string joined;
  for (std::size_t i = 0; i < whys.size(); ++i) {
    if (i) joined += "；";
    joined += whys[i];
  }
  return "这条任务开始前需要「" + labels + "」。" + joined + "。批准只对这一条任务生效，任务结束自动失效。";
}

std::optional<CapabilityNeed> WebNeedFromSkills(const std::vector<std::string>& skills,
                                                const SkillRequirementLookup& lookup) {
  // Calling an empty std::function throws, so a missing skill table ends the check here.
  if (!lookup) return std::nullopt;
  for (const auto& id : skills) {
    auto req = lookup(id);
    // Unknown skills and those that can do without the web are passed over; the first skill that
    // lists the web tier supplies the need.
    if (!req || req->web_optional) continue;
    if (std::find(req->tiers.begin(), req->tiers.end(), tier::kWeb) == req->tiers.end()) continue;
    return MakeNeed(tier::kWeb, cls::kNetworkAccess, id,
                "这个员工的「" + id + "」技能要联网检索（" + req->reason + "）");
  }
  return std::nullopt;
}

}  // namespace vocab
