/*
 * Finds what a task's text asks for outright and which developer tools it names. The delivery and
 * run readers go sentence by sentence and stop at the first match; RequiredIntentNeeds merges
 * their results with the needs from RequiredCapabilities, and MarkRequiredIntent compares those
 * tiers with blocked actions. The tool check searches the same text for hint words and, for curl,
 * also consults the merged needs. The hint table and its patterns are built on first use and only
 * read afterwards.
 */
#include "vocab/intent_needs.h"

#include <re2/re2.h>

#include <map>
#include <memory>

#include "base/unicode.h"
#include "vocab/needs.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

constexpr std::string_view kDeliveryVerbs[] = {"新建", "创建", "新增", "建立", "生成", "写一份", "写一个", "写入",
                                               "输出到", "保存到", "保存为", "存成", "导出", "产出", "打包",
                                               "做一份", "做出", "create", "generate", "produce", "export",
                                               "write to", "save to", "save as"};
constexpr std::string_view kDocNouns[] = {"文件", "文档", " file", " document"};
constexpr std::string_view kDiagnose[] = {"哪些失败", "哪些没过", "为什么失败", "为什么挂", "失败原因", "看看哪些",
                                          "列出失败", "which fail", "which tests fail", "why it fail",
                                          "why they fail", "why does", "why do", "list failing", "find failing",
                                          "diagnose"};
// Tried in list order, not by place in the sentence. They are searched as plain substrings, so the
// trailing blank keeps "run " from matching "runtime".
constexpr std::string_view kRunVerbs[] = {"跑一下", "跑通", "跑", "运行", "执行", "构建", "编译", "部署", "run ",
                                          "execute ", "build ", "compile ", "deploy ", "rerun ", "re-run "};
constexpr std::string_view kRunObjects[] = {
    "测试", "单测", "用例", "构建", "编译", "打包", "部署", "脚本", "命令", "流水线", "ci", "项目", "工程", "镜像",
    "test", "spec", "suite", "build", "compile", "deploy", "script", "command", "pipeline", "lint", "make",
    "gradle", "xcodebuild", "npm", "pnpm", "yarn", "cargo", "go ", "pytest", "mvn", "docker", "project", "image"};
// Verbs that count as a request even with no object after them. The kRunVerbs entry itself is
// looked up here, so the spellings repeat, trailing blank included.
constexpr std::string_view kStandAloneRun[] = {"编译", "部署", "compile ", "deploy "};

struct HintRow {
  std::string_view tool;
  std::vector<std::string_view> words;
};

// A word may stand in several rows, as "xlsx" does. Within a row the order matters: the first word
// that hits supplies the evidence.
const std::vector<HintRow>& HintTable() {
  static const std::vector<HintRow> t = {
      {"go", {"golang", "go.mod", "go.sum", "go build", "go test", "go run", "go vet", "go mod", "go install",
              "go generate", "gofmt", "goroutine", ".go", "go 项目", "go项目", "go 语言", "go语言", "go 代码",
              "go代码"}},
      {"python", {"python", "pip install", "pip3", "requirements.txt", "virtualenv", "venv", "pytest", ".py",
                  "conda", "jupyter", "python 脚本", "python脚本"}},
      {"pdftotext", {"pdf"}},
      {"pandoc", {"docx", "pptx", "odt", "epub", "rtf", "pandoc", "word 文档", "word文档", "幻灯", "演示文稿", "ppt"}},
      {"py_openpyxl", {"xlsx", "xls", "excel", "openpyxl", "工作簿", "电子表格"}},
      {"py_pandas", {"pandas", "dataframe", "csv", "xlsx", "excel", "数据集", "账目", "流水", "成本明细", "数据分析"}},
      {"git", {"git", "diff", "commit", "branch", "repo", "pull request", "提交", "分支", "仓库", "回滚", "代码"}},
      {"curl", {"curl", "http://", "https://", "api", "endpoint", "接口", "探活", "健康检查", "网页", "url"}},
      {"node", {"node", "npm", "yarn", "pnpm", "package.json", "react", "vue", "typescript", "javascript", "前端"}},
      {"docker", {"docker", "dockerfile", "compose", "container", "容器", "镜像"}},
      {"ssh", {"ssh", "scp", "rsync", "remote host", "远端主机", "远程主机", "远端机器", "服务器上"}},
      {"nginx", {"nginx", "reverse proxy", "反向代理", "站点配置"}},
      {"psql", {"psql", "postgres", "postgresql", "pg_"}},
  };
  return t;
}

// One compiled pattern per distinct ASCII hint word, built once.
const std::map<std::string, std::unique_ptr<RE2>, std::less<>>& HintPatterns() {
  // The map is never deleted, so references to it stay valid until the process ends.
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>;
    for (const auto& row : HintTable()) {
      for (auto w : row.words) {
        if (!IsASCIIWord(w) || out->count(w)) continue;
        // The boundary stands only in front: "api" matches "APIs" but not "rapid". QuoteMeta keeps
        // the dot of "go.mod" literal, and the group gives HintHit the position of the match.
        out->emplace(std::string(w), std::make_unique<RE2>("(?i)\\b(" + RE2::QuoteMeta(w) + ")"));
      }
    }
    return out;
  }();
  return *m;
}

const RE2& FileName() {
  // The extension must start with a letter and have at most eight characters, so "build/report.md"
  // matches while a version such as "3.12" does not.
  static const RE2 re(R"(([\w\-./]*[\w\-]\.[A-Za-z][A-Za-z0-9]{0,7}\b))");
  return re;
}
const RE2& RedirectPattern() {
  // The character required before ">" rules out the arrows "->" and "=>"; "echo hi > out.txt"
  // captures "out.txt".
  static const RE2 re(R"([^\-=>]>>?\s*['"`]?([\w\-./]*[\w\-]\.[A-Za-z][A-Za-z0-9]{0,7})\b)");
  return re;
}

// The sentence's own text after a position found in its lower-cased form
// (the two have the same length for the texts these lists match).
std::string_view After(std::string_view s, const std::string& low, std::size_t at, std::size_t max) {
  // If lower-casing changed the length, the offset fits only the lowered text, so that text is
  // used instead. The limit counts bytes: 48 hold 16 Chinese characters of three bytes.
  std::string_view src = s.size() == low.size() ? s : std::string_view(low);
  return src.substr(std::min(at, src.size()), max);
}

}  // namespace

std::optional<CapabilityNeed> FileDeliveryIntentFrom(std::string_view text) {
  for (const auto& s : IntentSentences(text)) {
    std::string sentence(TrimBlank(s));
    re2::StringPiece m;
    // A redirect names its file by itself, so it is tried before the verbs and needs none of them.
    if (RE2::PartialMatch(sentence, RedirectPattern(), &m)) {
      std::string file(m.data(), m.size());
      return MakeNeed(tier::kWrite, cls::kArtifactGeneration, sentence,
                  "任务里写着「" + sentence + "」—— 它点名要在盘上做出 " + file + "，这份东西做不出来就不算交付", file);
    }
    std::string low = base::ToLower(sentence);
    for (auto verb : kDeliveryVerbs) {
      std::size_t at = low.find(verb);
      if (at == std::string::npos) continue;
      std::string_view part = After(sentence, low, at + verb.size(), 48);
      std::string target;
      if (re2::StringPiece fm; RE2::PartialMatch(part, FileName(), &fm)) target.assign(fm.data(), fm.size());
      // A verb alone is not enough: "create a document" passes on its noun with an empty target,
      // while a verb with neither file name nor noun nearby gives way to the next verb.
      if (target.empty() && FirstHit(base::ToLower(part), kDocNouns).empty()) continue;
      return MakeNeed(tier::kWrite, cls::kArtifactGeneration, sentence,
                  "任务里写着「" + sentence + "」—— 它要求做出一份东西，" +
                      (target.empty() ? std::string() : "点名的是 " + target + "；") + "做不出来就不算交付",
                  target);
    }
  }
  return std::nullopt;
}

std::optional<CapabilityNeed> ExecIntentFrom(std::string_view text) {
  for (const auto& s : IntentSentences(text)) {
    std::string low = base::ToLower(s);
    // Skips questions about a failure: in "why does npm run test fail" the words "run " and "test"
    // would otherwise count as an order to run. Later sentences are still read.
    if (!FirstHit(low, kDiagnose).empty()) continue;
    for (auto verb : kRunVerbs) {
      std::size_t at = low.find(verb);
      if (at == std::string::npos) continue;
      std::string target = FirstHit(std::string_view(low).substr(at + verb.size(), 48), kRunObjects);
      // "compile it" has no listed object, but its verb stands alone, so the target becomes
      // "compile "; "run it" yields nothing. The blank is trimmed below before the word is shown.
      if (target.empty() && !FirstHit(verb, kStandAloneRun).empty()) target = std::string(verb);
      if (target.empty()) continue;
      std::string t(TrimBlank(target));
      std::string sentence(TrimBlank(s));
      return MakeNeed(tier::kExec, cls::kBuildTest, sentence,
                  "任务里写着「" + sentence + "」—— 它点名要跑 " + t + "，跑了而没过就不算交付", t);
    }
  }
  return std::nullopt;
}

std::vector<CapabilityNeed> RequiredIntentNeeds(std::string_view text) {
  std::vector<CapabilityNeed> out = RequiredCapabilities(text);
  for (auto n : {FileDeliveryIntentFrom(text), ExecIntentFrom(text), DeletionIntentFrom(text)}) {
    if (!n) continue;
    bool have = false;
    // Compares with the growing list, so when two intents share a tier the one earlier in the
    // loop's order is kept.
    for (const auto& o : out) have = have || o.perm == n->perm;
    if (!have) out.push_back(*n);
  }
  return out;
}

std::vector<BlockedAction> MarkRequiredIntent(const std::vector<BlockedAction>& actions,
                                              const std::vector<CapabilityNeed>& needs) {
  std::vector<BlockedAction> out = actions;
  if (actions.empty() || needs.empty()) return out;
  for (auto& a : out) {
    if (a.tier.empty()) continue;
    for (const auto& n : needs) {
      // Flags are only raised here; one already set in the input stays set.
      if (a.tier == n.perm.str()) a.required_intent = true;
    }
  }
  return out;
}

bool BlockedRequiredIntent(const std::vector<BlockedAction>& actions) {
  for (const auto& a : actions) {
    if (a.required_intent) return true;
  }
  return false;
}

// Only the first character must be a letter or digit: "go build" qualifies, ".go" does not. The
// pattern's leading boundary would demand a word character before that dot, so such words use the
// plain search in HintHit.
bool IsASCIIWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  char c = w[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ClipAround(std::string_view text, std::size_t pos, std::size_t len) {
  // Byte offsets of every code point start.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    auto r = base::DecodeRune(text, i);
    // Steps at least one byte, so a decode that reports size zero cannot stall the loop.
    i += r.size ? r.size : 1;
  }
  auto index_of = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
  };
  // Works in characters, not bytes. In 60 ASCII characters, a match at 25 of length 3 gives first
  // 25 and last 28, so characters 5 to 47 remain and both ends get "…".
  std::size_t first = index_of(pos), last = index_of(pos + len);
  std::size_t from = first >= 20 ? first - 20 : 0;
  std::size_t to = std::min(starts.size(), last + 20);
  std::size_t b0 = from < starts.size() ? starts[from] : text.size();
  std::size_t b1 = to < starts.size() ? starts[to] : text.size();
  std::string out(TrimBlank(text.substr(b0, b1 - b0)));
  if (from > 0) out = "…" + out;
  if (to < starts.size()) out += "…";
  return out;
}

std::string HintHit(std::string_view text, std::string_view word) {
  const auto& pats = HintPatterns();
  if (auto it = pats.find(word); it != pats.end()) {
    re2::StringPiece in(text.data(), text.size()), m;
    if (!RE2::PartialMatch(in, *it->second, &m)) return {};
    // The match points into the caller's text, so the pointer difference is its byte offset.
    return ClipAround(text, static_cast<std::size_t>(m.data() - text.data()), word.size());
  }
  std::string lt = base::ToLower(text), lw = base::ToLower(word);
  std::size_t at = lt.find(lw);
  // An empty word is found at 0 by find, so it is turned into a miss here.
  if (at == std::string::npos || lw.empty()) return {};
  // The offset belongs to the lowered text; the original is clipped only when both have the same
  // length.
  return ClipAround(lt.size() == text.size() ? text : std::string_view(lt), at, word.size());
}

EnvToolHint TaskNamesEnvToolIn(const std::vector<std::string>& texts, std::string_view tool) {
  EnvToolHint out;
  out.tool = std::string(tool);
  const HintRow* row = nullptr;
  for (const auto& r : HintTable()) {
    if (r.tool == tool) row = &r;
  }
  if (!row) {
    // With no hint words to check, an unknown tool counts as named; in_table stays false and
    // evidence empty, which sets it apart from a real hit.
    out.named = true;
    return out;
  }
  out.in_table = true;
  for (const auto& text : texts) {
    // A need for the web tier also names curl, even when no hint word appears, and its evidence
    // wins over the words for the same text.
    if (tool == "curl") {
      for (const auto& n : RequiredIntentNeeds(text)) {
        if (n.perm.str() == tier::kWeb) {
          out.named = true;
          out.evidence = n.evidence;
          return out;
        }
      }
    }
    for (auto w : row->words) {
      std::string hit = HintHit(text, w);
      if (!hit.empty()) {
        out.named = true;
        out.evidence = std::move(hit);
        return out;
      }
    }
  }
  return out;
}

EnvToolHint TaskNamesEnvTool(std::string_view text, std::string_view tool) {
  return TaskNamesEnvToolIn({std::string(text)}, tool);
}

}  // namespace vocab
