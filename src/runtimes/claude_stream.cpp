#include "runtimes/claude_stream.h"

#include <cstring>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "platform/core/per_thread.h"
#include "runtimes/event_json.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

bool StartsWithBrace(std::string_view s) { return !s.empty() && s.front() == '{'; }

// Whether a member's key is the given word; the length is known where it
// is compiled, so the bytes are compared in place (no library call).
template <std::size_t N>
bool KeyIs(std::string_view k, const char (&word)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), word, N - 1) == 0;
}

}  // namespace

std::string ClaudeResult::ErrorSummary() const {
  for (const auto& e : errors) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty()) return std::string(t);
  }
  std::string_view sub = text::TrimSpace(subtype);
  if (is_error && !sub.empty() && sub != "success") return std::string(sub);
  return {};
}

std::optional<ClaudeResult> DecodeClaudeResult(std::string_view line) {
  auto doc = ej::DecodeObject(line);
  if (!doc) return std::nullopt;
  return DecodeClaudeResult(doc->root());
}

std::optional<ClaudeResult> DecodeClaudeResult(base::JsonView j) {
  if (!j.is_object()) return std::nullopt;
  ClaudeResult r;
  std::optional<bool> is_error;
  bool ok = ej::Str(j, "result", &r.result) && ej::Str(j, "session_id", &r.session_id) &&
            ej::OptBool(j, "is_error", &is_error) && ej::Str(j, "subtype", &r.subtype) &&
            ej::Str(j, "type", &r.type) && ej::StrList(j, "errors", &r.errors) &&
            ej::Real(j, "total_cost_usd", &r.total_cost_usd);
  if (!ok) return std::nullopt;
  r.is_error = is_error.value_or(false);
  if (!ej::Absent(j, "usage")) {
    base::JsonView u = j["usage"];
    if (!u.is_object()) return std::nullopt;
    ok = ej::Int(u, "input_tokens", &r.input_tokens) && ej::Int(u, "output_tokens", &r.output_tokens) &&
         ej::Int(u, "cache_read_input_tokens", &r.cache_read_input_tokens) &&
         ej::Int(u, "cache_creation_input_tokens", &r.cache_creation_input_tokens);
    if (!ok) return std::nullopt;
  }
  return r;
}

namespace {

// The blocks of a message's content list (DecodeContentBlocksInto below).
bool DecodeContentListInto(base::JsonView content, std::vector<ContentBlock>* out) {
  out->clear();
  if (!content.is_array()) return false;
  for (base::JsonView b : content) {
    if (b.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!b.is_object()) {
      out->clear();
      return false;
    }
    // Filled where it lies in the list; the members are looked at once and
    // each field checked as it comes (a repeated key: its last value,
    // checked afresh).
    ContentBlock& c = out->emplace_back();
    bool type_ok = true, text_ok = true, name_ok = true, id_ok = true, tool_use_id_ok = true, is_error_ok = true;
    auto str = [](base::JsonView v, std::string_view* field, bool* ok) {
      *field = {};
      *ok = ej::StrOf(v, field);
    };
    b.ForEachMemberAsWritten([&](std::string_view k, base::JsonView v) {
      switch (k.size()) {
        case 2:
          if (KeyIs(k, "id")) str(v, &c.id, &id_ok);
          break;
        case 4:
          if (KeyIs(k, "type")) {
            str(v, &c.type, &type_ok);
          } else if (KeyIs(k, "text")) {
            str(v, &c.text, &text_ok);
          } else if (KeyIs(k, "name")) {
            str(v, &c.name, &name_ok);
          }
          break;
        case 5:
          if (KeyIs(k, "input")) c.input = v;
          break;
        case 7:
          if (KeyIs(k, "content")) c.content = v;
          break;
        case 8:
          if (KeyIs(k, "is_error")) {
            c.is_error.reset();
            is_error_ok = ej::OptBoolOf(v, &c.is_error);
          }
          break;
        case 11:
          if (KeyIs(k, "tool_use_id")) str(v, &c.tool_use_id, &tool_use_id_ok);
          break;
        default:
          break;
      }
    });
    const bool ok = type_ok && text_ok && name_ok && id_ok && tool_use_id_ok && is_error_ok;
    if (!ok) {
      out->clear();
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeContentBlocksInto(base::JsonView message, std::vector<ContentBlock>* out) {
  if (!message.is_object()) {
    out->clear();
    return false;
  }
  return DecodeContentListInto(message["content"], out);
}

std::vector<ContentBlock> DecodeContentBlocks(base::JsonView message) {
  std::vector<ContentBlock> out;
  DecodeContentBlocksInto(message, &out);
  return out;
}

namespace {

// Texts kept by the thread between lines, so that reading a line's result
// allocates nothing but what it gives; a large one is let go after use.
template <class T>
void LetGoIfLarge(T& scratch) {
  if (scratch.capacity() > (64u << 10) / sizeof(scratch[0])) T().swap(scratch);
}

// ToolResultText as a view: the text itself, the only non-blank part, or
// the parts joined into *joined.
std::string_view ToolResultView(base::JsonView content, std::string* joined) {
  if (content.is_string()) return content.str();
  if (!content.is_array()) return {};
  std::string_view first;
  std::size_t parts = 0;
  for (base::JsonView p : content) {
    if (!p.is_object()) {
      if (p.is_null()) continue;
      return {};  // a list that is not a list of parts
    }
    // Both fields in one pass over the part (the last of a repeated key).
    base::JsonView text_value, type_value;
    p.ForEachMemberAsWritten([&](std::string_view k, base::JsonView v) {
      if (KeyIs(k, "text")) {
        text_value = v;
      } else if (KeyIs(k, "type")) {
        type_value = v;
      }
    });
    std::string_view t;
    std::string_view type;
    if (!ej::StrOf(text_value, &t) || !ej::StrOf(type_value, &type)) return {};
    if (text::TrimSpace(t).empty()) continue;
    if (parts == 1) joined->assign(first);
    if (parts >= 1) joined->append("\n").append(t);
    if (parts == 0) first = t;
    ++parts;
  }
  return parts <= 1 ? first : std::string_view(*joined);
}

}  // namespace

std::string ToolResultText(base::JsonView content) {
  std::string joined;
  return std::string(ToolResultView(content, &joined));
}

void TailLinesTo(std::string& out, std::string_view t, std::size_t n) {
  // The lines are taken from the end, so a long output is looked at only
  // as far back as its last n non-blank lines.
  struct Kept {};
  struct Joined {};
  std::vector<std::string_view>& kept = platform::PerThread<std::vector<std::string_view>, Kept>();
  std::string& joined = platform::PerThread<std::string, Joined>();
  kept.clear();
  for (std::size_t end = t.size(); kept.size() < n;) {
    const std::size_t nl = t.substr(0, end).rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = t.substr(start, end - start);
    if (!text::TrimSpace(line).empty()) kept.push_back(text::TrimRightChars(line, " \t"));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // Lines that follow each other in the text, one line feed apart and with
  // nothing trimmed, are already joined there (kept runs from the last).
  bool adjacent = true;
  for (std::size_t i = 1; i < kept.size() && adjacent; ++i) {
    adjacent = kept[i].data() + kept[i].size() + 1 == kept[i - 1].data();
  }
  std::string_view whole;
  if (kept.empty()) {
    whole = {};
  } else if (adjacent) {
    whole = std::string_view(kept.back().data(),
                             static_cast<std::size_t>(kept.front().data() + kept.front().size() - kept.back().data()));
  } else {
    joined.clear();
    for (std::size_t i = kept.size(); i-- > 0;) {
      joined.append(kept[i]);
      if (i != 0) joined.push_back('\n');
    }
    whole = joined;
  }
  ClipDetailTo(out, text::TrimSpace(whole));
  LetGoIfLarge(kept);
  LetGoIfLarge(joined);
}

std::string TailLines(std::string_view t, std::size_t n) {
  std::string out;
  TailLinesTo(out, t, n);
  return out;
}

std::vector<ProgressItem> ClaudeStream::ProgressAll(std::string_view line) {
  ProgressList items;
  ProgressInto(line, items);
  return items.Release();
}

void ClaudeStream::ProgressInto(std::string_view raw, ProgressList& out) {
  std::string_view line = text::TrimSpace(raw);
  if (!StartsWithBrace(line)) return;
  // Read in place (no optional document moved out of a helper).
  const base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return;
  const base::JsonView j = doc.root();
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "subtype", "tool_use_id", "message"};
  const auto f = ej::Fields(j, kKeys);
  std::string_view type, subtype, tool_use_id;
  if (!ej::StrOf(f[0], &type) || !ej::StrOf(f[1], &subtype) || !ej::StrOf(f[2], &tool_use_id)) return;
  const base::JsonView message = f[3];

  if (type == "result") {
    auto r = DecodeClaudeResult(j);
    if (!r) return;
    long long in = r->input_tokens;
    if (sem_ == UsageInputSemantics::kIncludesCache) {
      in -= r->cache_read_input_tokens;
      if (in < 0) in = 0;
    }
    if (in > 0 || r->output_tokens > 0 || r->cache_read_input_tokens > 0 || r->cache_creation_input_tokens > 0 ||
        r->total_cost_usd > 0) {
      usage_.Tokens = {in, r->output_tokens, r->cache_read_input_tokens, r->cache_creation_input_tokens};
      usage_.CostUSD = r->total_cost_usd;
    }
    return;
  }
  if (type == "system" && subtype == "permission_denied") {
    if (auto it = tests_.find(tool_use_id); it != tests_.end()) tests_.erase(it);
    return;
  }
  if (type != "assistant" && type != "user") return;
  // The message's content and usage in one pass over its members (the
  // last of a repeated key; both missing when it is no object).
  base::JsonView content, usage;
  message.ForEachMemberAsWritten([&](std::string_view k, base::JsonView v) {
    if (KeyIs(k, "content")) {
      content = v;
    } else if (KeyIs(k, "usage")) {
      usage = v;
    }
  });
  if (type == "user") {
    DecodeContentListInto(content, &blocks_);
    ToolResultItem(blocks_, out);
    return;
  }
  if (!usage.absent()) {
    long long cache_read = 0;
    if (usage.is_object() && ej::Int(usage, "cache_read_input_tokens", &cache_read) && cache_read > 0) {
      context_tokens_ = cache_read;
    }
  }
  DecodeContentListInto(content, &blocks_);
  AssistantItems(blocks_, out);
}

void ClaudeStream::AssistantItems(const std::vector<ContentBlock>& blocks, ProgressList& out) {
  // Each item is written in the list's next slot and taken back when it
  // has no action.
  const std::size_t first = out.size();
  for (const auto& b : blocks) {
    if (b.type != "tool_use") continue;
    ProgressItem& p = out.Add();
    ToolPhraseTo(p, b.name, b.input);
    if (!b.id.empty() && p.kind == "test") tests_.emplace(b.id);
    if (p.action.empty()) out.PopBack();
  }
  if (out.size() != first) return;
  for (const auto& b : blocks) {
    if (b.type != "text") continue;
    std::string_view t = text::TrimSpace(b.text);
    if (t.empty()) continue;
    ProgressItem& p = out.Add();
    ClipProgressTo(p.action, t);
    if (p.action.empty()) {
      out.PopBack();
      return;
    }
    p.kind.assign("think");
    return;
  }
}

void ClaudeStream::ToolResultItem(const std::vector<ContentBlock>& blocks, ProgressList& out) {
  for (const auto& b : blocks) {
    if (b.type != "tool_result" || b.tool_use_id.empty()) continue;
    auto it = tests_.find(b.tool_use_id);
    if (it == tests_.end()) continue;
    tests_.erase(it);
    // A text result, or a single part, is read where it lies; more parts
    // are joined first.
    struct ResultJoined {};
    std::string& joined = platform::PerThread<std::string, ResultJoined>();
    ProgressItem& p = out.Add();
    TailLinesTo(p.detail, ToolResultView(b.content, &joined), 6);
    LetGoIfLarge(joined);
    const bool failed = b.is_error.value_or(false);
    p.kind.assign(failed ? "test_fail" : "test_pass");
    p.action.assign(failed ? "测试失败" : "测试通过");
    return;
  }
}

}  // namespace runtimes
