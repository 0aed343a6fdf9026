#include "selection/failure_signals.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "runtimes/registry.h"
#include "vocab/text_util.h"

namespace selection {
namespace {

using base::Json;
using vocab::text::AsciiLower;
using vocab::text::TrimSpace;

// The last two are Google's words for a refused request (HTTP 429,
// RESOURCE_EXHAUSTED), which Gemini CLI prints as they come.
constexpr std::array<std::string_view, 16> kRateLimitPhrases = {
    "rate limit exceeded", "rate limit reached",  "rate limit hit",       "hit the rate limit",
    "hitting the rate limit", "exceeded your rate limit", "rate limited", "rate_limit_error",
    "rate_limit_exceeded", "ratelimiterror",      "too many requests",    "hit your weekly limit",
    "被限流",              "触发限流",           "resource has been exhausted", "resource_exhausted"};

constexpr std::array<std::string_view, 8> kRateLimitStatusWords = {
    "rejected", "blocked", "exceeded", "limited", "rate_limited", "denied", "throttled", "over_limit"};

// The last phrase is Codex's own wording for a used-up OpenAI quota
// ("Quota exceeded. Check your plan and billing details."), which carries
// none of the others.
constexpr std::array<std::string_view, 9> kQuotaPhrases = {"reached your usage limit",
                                                           "hit your usage limit",
                                                           "usage limit reached",
                                                           "usage limit for this billing cycle",
                                                           "insufficient_quota",
                                                           "credit balance is too low",
                                                           "exceeded your current quota",
                                                           "weekly limit",
                                                           "check your plan and billing details"};

constexpr std::array<std::string_view, 7> kTrustPhrases = {"trusted directory",      "trusted folder",
                                                           "not running in a trusted", "not inside a trusted",
                                                           "未受信任的目录",        "信任门槛",
                                                           "exit status 55"};

constexpr std::array<std::string_view, 13> kLoginPhrases = {"no auth type",
                                                            "authentication required",
                                                            "please use /login",
                                                            "please run /login",
                                                            "not logged in",
                                                            "login required",
                                                            "未登录",
                                                            "待登录",
                                                            "failed to authenticate",
                                                            "api key is invalid",
                                                            "invalid api key",
                                                            "authentication_failed",
                                                            "must specify the gemini_api_key"};

constexpr std::string_view kStatusMarker = "[marrowbay] http_status=";

constexpr std::string_view kBrokenTreeExplain =
    "起得来 node 却 require 不到它自己的包（node_modules 树残缺 / 没授到）—— 重装这一家或补上那棵树之前，每一趟都会这样";

bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <size_t N>
std::string_view FirstOf(std::string_view lowered, const std::array<std::string_view, N>& list) {
  for (auto p : list) {
    if (Has(lowered, p)) return p;
  }
  return {};
}

// ---------------------------------------------------------------- stream lines

struct RlLine {
  std::string type, subtype, result, message;
  std::optional<bool> isError;
  std::optional<long long> apiErrorStatus;
  bool hasRateLimitInfo = false;
  std::string rlStatus;
  long long rlResetsAt = 0;
  std::string errorType, errorMessage;
};

// Decodes a line the way a lenient record decoder does: keys matched
// without regard to case, unknown keys ignored, a known key of the wrong
// type makes the whole line undecodable.
std::optional<RlLine> DecodeLine(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  RlLine l;
  for (const auto& item : parsed->items()) {
    // A named reference rather than a structured binding: the lambdas below
    // use it, which not every C++20 compiler allows of a binding.
    const std::string key = AsciiLower(item.key());
    const auto& v = item.value();
    auto text = [&](std::string& out) {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    };
    bool ok = true;
    if (key == "type") {
      ok = text(l.type);
    } else if (key == "subtype") {
      ok = text(l.subtype);
    } else if (key == "result") {
      ok = text(l.result);
    } else if (key == "is_error") {
      if (v.is_null()) l.isError.reset();
      else if (v.is_boolean()) l.isError = v.get<bool>();
      else ok = false;
    } else if (key == "api_error_status") {
      if (v.is_null()) l.apiErrorStatus.reset();
      else if (v.is_number_integer()) l.apiErrorStatus = v.get<long long>();
      else ok = false;
    } else if (key == "message") {
      l.message = v.is_string() ? v.get<std::string>() : std::string();
    } else if (key == "error") {
      l.errorType.clear();
      l.errorMessage.clear();
      if (v.is_object()) {
        std::string t, m;
        bool fits = true;
        for (const auto& [ek, ev] : v.items()) {
          const std::string k = AsciiLower(ek);
          if (k != "type" && k != "message") continue;
          if (ev.is_null()) continue;
          if (!ev.is_string()) {
            fits = false;
            break;
          }
          (k == "type" ? t : m) = ev.get<std::string>();
        }
        if (fits) {
          l.errorType = t;
          l.errorMessage = m;
        }
      }
    } else if (key == "rate_limit_info") {
      if (v.is_null()) {
        l.hasRateLimitInfo = false;
        continue;
      }
      if (!v.is_object()) return std::nullopt;
      l.hasRateLimitInfo = true;
      for (const auto& [ik, iv] : v.items()) {
        const std::string k = AsciiLower(ik);
        if (iv.is_null()) continue;
        if (k == "status" || k == "ratelimittype") {
          if (!iv.is_string()) return std::nullopt;
          if (k == "status") l.rlStatus = iv.get<std::string>();
        } else if (k == "resetsat") {
          if (!iv.is_number_integer()) return std::nullopt;
          l.rlResetsAt = iv.get<long long>();
        }
      }
    }
    if (!ok) return std::nullopt;
  }
  return l;
}

bool IsRetryNotice(const RlLine& l) { return AsciiLower(TrimSpace(l.subtype)) == "api_retry"; }

bool OnErrorChannel(const RlLine& l) {
  return l.type == "error" || l.type == "turn.failed" || (l.isError && *l.isError) ||
         AsciiLower(l.subtype).starts_with("error");
}

// The rate-limit phrase of a text, "429+rate_limit", or empty.
std::string PhraseOf(std::string_view text) {
  if (TrimSpace(text).empty()) return "";
  const std::string low = AsciiLower(text);
  if (auto p = FirstOf(low, kRateLimitPhrases); !p.empty()) return std::string(p);
  if (Has(low, "429") && (Has(low, "rate limit") || Has(low, "rate_limit") || Has(low, "限流"))) {
    return "429+rate_limit";
  }
  return "";
}

std::string ResetNote(long long resetsAt) {
  if (resetsAt <= 0 || resetsAt > 4200000000LL) return "";
  const base::Time t = base::Time::FromUnix(resetsAt, 0, 0);
  const std::string s = base::FormatRFC3339(t);
  const int year = std::stoi(s.substr(0, 4));
  if (year < 2020 || year > 2100) return "";
  return "  [resets at " + s + "]";
}

// The evidence of a structured line: the line itself, or, when it is too
// long to keep whole, the text that carried the signal (a long event line
// would otherwise lose the provider's words, and with them its retry time).
std::string StructuredEvidence(std::string_view line, const RlLine& l) {
  if (line.size() <= 300) return std::string(line);
  for (const std::string* text : {&l.result, &l.errorMessage, &l.message}) {
    if (!TrimSpace(*text).empty()) return RlClip(TrimSpace(*text));
  }
  return RlClip(line);
}

// The judgement of one trimmed line.
RateLimitHit JudgeLine(std::string_view line) {
  RateLimitHit h;
  if (line.empty()) return h;
  if (line.front() != '{') {
    std::string p = PhraseOf(line);
    if (!p.empty()) h = {true, RlClip(line), "phrase:" + p};
    return h;
  }
  auto l = DecodeLine(line);
  if (!l || IsRetryNotice(*l)) return h;
  if (l->hasRateLimitInfo) {
    const std::string status = AsciiLower(TrimSpace(l->rlStatus));
    if (status.starts_with("allowed")) return h;
    for (auto w : kRateLimitStatusWords) {
      if (status == w) return {true, RlClip(line) + ResetNote(l->rlResetsAt), "stream_event:" + status};
    }
    return h;
  }
  const std::string evidence = StructuredEvidence(line, *l);
  if (l->apiErrorStatus && *l->apiErrorStatus == 429) return {true, evidence, "api_error_status:429"};
  if (!l->errorType.empty() || !l->errorMessage.empty()) {
    const std::string t = AsciiLower(TrimSpace(l->errorType));
    if (t == "rate_limit_error" || t == "rate_limit_exceeded" || t == "too_many_requests") {
      return {true, evidence, "api_error_status:" + t};
    }
    if (std::string p = PhraseOf(l->errorMessage); !p.empty()) return {true, evidence, "phrase:" + p};
  }
  if (OnErrorChannel(*l)) {
    for (const std::string* field : {&l->message, &l->result, &l->subtype}) {
      if (std::string p = PhraseOf(*field); !p.empty()) return {true, evidence, "phrase:" + p};
    }
  }
  return h;
}

// Finds, in a lower-cased text, the next position at or after `from` where
// any needle starts. Each needle is searched once per stretch of text, so
// a whole scan is linear in the text for every needle.
class NeedleScan {
 public:
  NeedleScan(std::string_view text, std::vector<std::string_view> needles)
      : text_(text), needles_(std::move(needles)), next_(needles_.size(), 0), done_(needles_.size(), false) {}
  size_t Next(size_t from) {
    size_t best = std::string_view::npos;
    for (size_t i = 0; i < needles_.size(); ++i) {
      if (done_[i]) continue;
      if (next_[i] < from || (next_[i] == 0 && !searched_)) {
        const size_t hit = text_.find(needles_[i], from);
        if (hit == std::string_view::npos) {
          done_[i] = true;
          continue;
        }
        next_[i] = hit;
      }
      best = std::min(best, next_[i]);
    }
    searched_ = true;
    return best;
  }

 private:
  std::string_view text_;
  std::vector<std::string_view> needles_;
  std::vector<size_t> next_;
  std::vector<bool> done_;
  bool searched_ = false;
};

std::vector<std::string_view> RateLimitNeedles() {
  std::vector<std::string_view> n(kRateLimitPhrases.begin(), kRateLimitPhrases.end());
  // What a structured line can hit on without a phrase, and the escape
  // that could hide a phrase inside a JSON string.
  for (std::string_view extra : {"429", "rate_limit_info", "api_error_status", "too_many_requests", "\\u"}) {
    n.push_back(extra);
  }
  return n;
}

// ---------------------------------------------------------------- provider outages

const RE2& StatusOutage() {
  static const RE2 re(
      R"re((?:\b(?:https?|status|status_code|statuscode|code|error|api_error_status|http_status)\b["']?\s*[:=]?\s*["']?|\bhttp/\d(?:\.\d)?\s+)50[23]\b|\b50[23]\s+(?:gateway|upstream|server error))re");
  return re;
}

const RE2& UpstreamOutage() {
  static const RE2 re(
      R"re(\bupstream\b[^\n]{0,24}?\b(?:error|errors|unavailable|connect|connection|timeout|timed out|failed|failure|overloaded|disconnect|disconnected|reset|refused|returned|down)\b|\b(?:error|failed|failure)\b[^\n]{0,16}?\b(?:from|with|contacting|reaching|calling)\s+(?:the\s+)?upstream\b)re");
  return re;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

// ---------------------------------------------------------------- refusals

std::mutex& DeclaredMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string RlClip(std::string_view text) {
  if (text.size() <= 300) return std::string(text);
  return base::ClipBytes(text, 300) + "…";
}

std::string RuntimeEvidenceOf(std::string_view prior, std::string_view stderrText, std::string_view stdoutText,
                              bool stoppedByExecutor) {
  if (stoppedByExecutor) return "";
  std::string out;
  auto add = [&out](std::string_view piece) {
    piece = TrimSpace(piece);
    if (piece.empty()) return;
    if (!out.empty()) out.push_back('\n');
    out.append(piece);
  };
  add(prior);
  add(stderrText);
  size_t start = 0;
  while (start <= stdoutText.size()) {
    size_t eol = stdoutText.find('\n', start);
    std::string_view line = stdoutText.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    start = eol == std::string_view::npos ? stdoutText.size() + 1 : eol + 1;
    line = TrimSpace(line);
    if (line.empty() || line.front() != '{') continue;
    // Only lines that can be error events are decoded.
    const std::string low = AsciiLower(line);
    if (!Has(low, "error") && !Has(low, "turn.failed") && !Has(line, "\\u")) continue;
    auto l = DecodeLine(line);
    if (!l || IsRetryNotice(*l) || !OnErrorChannel(*l)) continue;
    add(line);
    if (l->apiErrorStatus && *l->apiErrorStatus > 0) add(std::string(kStatusMarker) + std::to_string(*l->apiErrorStatus));
  }
  return out;
}

RateLimitHit DetectRateLimit(std::string_view text) {
  if (TrimSpace(text).empty()) return {};
  const std::string low = AsciiLower(text);
  NeedleScan scan(low, RateLimitNeedles());
  size_t from = 0;
  while (from < text.size()) {
    const size_t at = scan.Next(from);
    if (at == std::string_view::npos) break;
    size_t ls = text.rfind('\n', at);
    ls = ls == std::string_view::npos ? 0 : ls + 1;
    size_t le = text.find('\n', at);
    if (le == std::string_view::npos) le = text.size();
    RateLimitHit h = JudgeLine(TrimSpace(text.substr(ls, le - ls)));
    if (h.hit) return h;
    from = le + 1;
  }
  return {};
}

namespace {

// The first whole line holding the phrase, trimmed; empty when none.
std::string_view FullLineContaining(std::string_view text, std::string_view phrase) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t eol = text.find('\n', start);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (Has(AsciiLower(line), phrase)) return TrimSpace(line);
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return {};
}

}  // namespace

std::string FirstLineContaining(std::string_view text, std::string_view phrase) {
  std::string_view line = FullLineContaining(text, phrase);
  return RlClip(line.empty() ? TrimSpace(text) : line);
}

std::optional<std::string> IsQuotaExhausted(std::string_view text) {
  const std::string low = AsciiLower(text);
  auto p = FirstOf(low, kQuotaPhrases);
  if (p.empty()) return std::nullopt;
  std::string line = FirstLineContaining(text, p);
  // A long event line keeps the words that carry the phrase rather than
  // its first 300 bytes.
  if (line.starts_with("{") && line.ends_with("…")) {
    const std::string whole(FullLineContaining(text, p));
    if (auto l = DecodeLine(whole)) {
      for (const std::string* t : {&l->result, &l->errorMessage, &l->message}) {
        if (Has(AsciiLower(*t), p)) return RlClip(TrimSpace(*t));
      }
    }
  }
  return line;
}

bool IsWorkspaceTrustError(std::string_view text) { return !FirstOf(AsciiLower(text), kTrustPhrases).empty(); }

bool IsAuthRequiredError(std::string_view text) {
  const std::string low = AsciiLower(text);
  if (Has(low, std::string(kStatusMarker) + "401")) return true;
  return !FirstOf(low, kLoginPhrases).empty();
}

bool IsProviderUnavailableError(std::string_view text) {
  const std::string low = AsciiLower(text);
  for (std::string_view p : {"ineligibletier", "no longer supported for gemini", "service unavailable", "bad gateway"}) {
    if (Has(low, p)) return true;
  }
  if ((Has(low, "502") || Has(low, "503")) && Matches(StatusOutage(), low)) return true;
  return Has(low, "upstream") && Matches(UpstreamOutage(), low);
}

std::vector<runtimes::StructuralRefusal> DeclaredStructuralRefusals() {
  // Adapters declare fixed rows; they are read once per published registry.
  static std::weak_ptr<const std::vector<runtimes::RuntimeDescriptor>> seen;
  static std::vector<runtimes::StructuralRefusal> rows;
  auto reg = runtimes::RuntimeRegistry();
  std::lock_guard<std::mutex> lock(DeclaredMu());
  if (seen.lock() == reg && reg) return rows;
  std::vector<runtimes::StructuralRefusal> fresh;
  for (const auto& d : *reg) {
    if (!d.New) continue;
    auto a = d.New();
    if (!a.ok() || !*a) continue;
    if (const auto* decl = runtimes::As<runtimes::StructuralRefusalDeclarer>(**a)) {
      for (auto& r : decl->StructuralRefusals()) fresh.push_back(std::move(r));
    }
  }
  rows = fresh;
  seen = reg;
  return fresh;
}

std::vector<runtimes::StructuralRefusal> StructuralRefusalList() {
  std::vector<runtimes::StructuralRefusal> list = {{"module_not_found", std::string(kBrokenTreeExplain)},
                                                   {"cannot find module", std::string(kBrokenTreeExplain)}};
  for (auto& r : DeclaredStructuralRefusals()) list.push_back(std::move(r));
  return list;
}

std::optional<std::string> StructuralRefusalOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string low = AsciiLower(text);
  for (const auto& r : StructuralRefusalList()) {
    if (!r.Needle.empty() && Has(low, r.Needle)) return r.Explain;
  }
  return std::nullopt;
}

std::string ClassifyRuntimeSwitch(std::string_view text) {
  if (text.empty()) return "";
  if (IsQuotaExhausted(text)) return "quota_exhausted";
  if (DetectRateLimit(text).hit) return "rate_limit";
  if (IsWorkspaceTrustError(text)) return "workspace_trust";
  if (IsAuthRequiredError(text)) return "auth_required";
  if (IsProviderUnavailableError(text)) return "provider_unavailable";
  if (StructuralRefusalOf(text)) return "process_failure_structural";
  if (Has(text, "Runtime 退出异常")) return "process_failure";
  if (Has(text, "runtime_spawn_failed: ")) return "runtime_spawn_failed";
  return "";
}

}  // namespace selection
