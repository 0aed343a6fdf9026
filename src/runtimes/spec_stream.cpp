#include "runtimes/spec_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/core/per_thread.h"
#include "runtimes/event_json.h"
#include "runtimes/progress_phrases.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A nested object field: absent/null gives false with *present unset; a
// value of another type fails the record.
bool Obj(base::JsonView o, const char* key, base::JsonView* out) {
  *out = base::JsonView();
  base::JsonView v = o[key];
  if (v.absent()) return true;
  if (!v.is_object()) return false;
  *out = v;
  return true;
}

// ---------------------------------------------------------------- line shapes

// Line shapes hold views into the line's document: they live no longer than it.
struct StreamEvent {
  std::string_view type, subtype, result, session_id;
  std::optional<bool> is_error;
  bool has_error = false;
  std::string_view error_message;
};

bool DecodeStreamEvent(base::JsonView o, StreamEvent* e) {
  if (!o.is_object()) return false;
  if (!ej::Str(o, "type", &e->type) || !ej::Str(o, "subtype", &e->subtype) || !ej::Str(o, "result", &e->result) ||
      !ej::Str(o, "session_id", &e->session_id) || !ej::OptBool(o, "is_error", &e->is_error)) {
    return false;
  }
  base::JsonView err;
  if (!Obj(o, "error", &err)) return false;
  if (!err.missing()) {
    e->has_error = true;
    if (!ej::Str(err, "message", &e->error_message)) return false;
  }
  return true;
}

struct KimiMsg {
  std::string_view role, type, content, session_id;
};

bool DecodeKimiMsg(base::JsonView o, KimiMsg* m) {
  return ej::Str(o, "role", &m->role) && ej::Str(o, "type", &m->type) && ej::Str(o, "content", &m->content) &&
         ej::Str(o, "session_id", &m->session_id);
}

struct KimiToolCall {
  std::string id, name, arguments;
};

struct KimiStreamLine {
  std::string role, type, tool_call_id, content;
  std::vector<KimiToolCall> tool_calls;
};

bool DecodeKimiStreamLine(base::JsonView o, KimiStreamLine* l) {
  if (!ej::Str(o, "role", &l->role) || !ej::Str(o, "type", &l->type) ||
      !ej::Str(o, "tool_call_id", &l->tool_call_id) || !ej::Str(o, "content", &l->content)) {
    return false;
  }
  base::JsonView calls = o["tool_calls"];
  if (calls.absent()) return true;
  if (!calls.is_array()) return false;
  for (base::JsonView c : calls) {
    KimiToolCall tc;
    if (c.is_null()) {
      l->tool_calls.push_back(tc);
      continue;
    }
    if (!c.is_object() || !ej::Str(c, "id", &tc.id)) return false;
    base::JsonView fn;
    if (!Obj(c, "function", &fn)) return false;
    if (!fn.missing() && (!ej::Str(fn, "name", &tc.name) || !ej::Str(fn, "arguments", &tc.arguments))) return false;
    l->tool_calls.push_back(std::move(tc));
  }
  return true;
}

struct OcPart {
  std::string_view id, type, text, tool;
  bool has_tokens = false;
  long long total = 0, input = 0, output = 0, reasoning = 0, cache_write = 0, cache_read = 0;
  double cost = 0;
  bool has_state = false;
  std::string_view command, file_path, path, pattern;
};

struct OcEvent {
  std::string_view type, session_id;
  bool has_part = false;
  OcPart part;
};

// Obj on a value already found (by ej::Fields).
inline bool ObjOf(base::JsonView v, base::JsonView* out) {
  *out = base::JsonView();
  if (v.absent()) return true;
  if (!v.is_object()) return false;
  *out = v;
  return true;
}

// The fields of each object are found in one pass over it (ej::Fields).
bool DecodeOcPart(base::JsonView p, OcPart* out) {
  static constexpr std::array<std::string_view, 7> kPart = {"id", "type", "text", "tool", "cost", "tokens", "state"};
  const auto f = ej::Fields(p, kPart);
  if (!ej::StrOf(f[0], &out->id) || !ej::StrOf(f[1], &out->type) || !ej::StrOf(f[2], &out->text) ||
      !ej::StrOf(f[3], &out->tool) || !ej::RealOf(f[4], &out->cost)) {
    return false;
  }
  base::JsonView tokens;
  if (!ObjOf(f[5], &tokens)) return false;
  if (!tokens.missing()) {
    out->has_tokens = true;
    static constexpr std::array<std::string_view, 5> kTokens = {"total", "input", "output", "reasoning", "cache"};
    const auto t = ej::Fields(tokens, kTokens);
    if (!ej::IntOf(t[0], &out->total) || !ej::IntOf(t[1], &out->input) || !ej::IntOf(t[2], &out->output) ||
        !ej::IntOf(t[3], &out->reasoning)) {
      return false;
    }
    base::JsonView cache;
    if (!ObjOf(t[4], &cache)) return false;
    if (!cache.missing()) {
      static constexpr std::array<std::string_view, 2> kCache = {"write", "read"};
      const auto c = ej::Fields(cache, kCache);
      if (!ej::IntOf(c[0], &out->cache_write) || !ej::IntOf(c[1], &out->cache_read)) return false;
    }
  }
  base::JsonView state;
  if (!ObjOf(f[6], &state)) return false;
  if (!state.missing()) {
    out->has_state = true;
    static constexpr std::array<std::string_view, 2> kState = {"status", "input"};
    const auto st = ej::Fields(state, kState);
    std::string_view status;
    if (!ej::StrOf(st[0], &status)) return false;
    base::JsonView input;
    if (!ObjOf(st[1], &input)) return false;
    if (!input.missing()) {
      static constexpr std::array<std::string_view, 4> kInput = {"command", "filePath", "path", "pattern"};
      const auto in = ej::Fields(input, kInput);
      if (!ej::StrOf(in[0], &out->command) || !ej::StrOf(in[1], &out->file_path) || !ej::StrOf(in[2], &out->path) ||
          !ej::StrOf(in[3], &out->pattern)) {
        return false;
      }
    }
  }
  return true;
}

bool DecodeOcEvent(base::JsonView o, OcEvent* e) {
  static constexpr std::array<std::string_view, 3> kEvent = {"type", "sessionID", "part"};
  const auto f = ej::Fields(o, kEvent);
  if (!ej::StrOf(f[0], &e->type) || !ej::StrOf(f[1], &e->session_id)) return false;
  base::JsonView part;
  if (!ObjOf(f[2], &part)) return false;
  if (!part.missing()) {
    e->has_part = true;
    if (!DecodeOcPart(part, &e->part)) return false;
  }
  return true;
}

// Lines of the output that start with "{" once trimmed, decoded as objects;
// lines for which pass_over(line) is true are not decoded.
template <class F, class P>
void ForEachObjectLine(std::string_view out, F&& f, P&& pass_over) {
  for (std::size_t start = 0; start <= out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = text::TrimSpace(out.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() != '{' || pass_over(line)) continue;
    auto obj = ej::DecodeObjectInside(line, out);
    if (obj) f(obj->root());
  }
}

template <class F>
void ForEachObjectLine(std::string_view out, F&& f) {
  ForEachObjectLine(out, std::forward<F>(f), [](std::string_view) { return false; });
}

// The same lines from the last to the first, until f returns true.
template <class F>
void ForEachObjectLineFromEnd(std::string_view out, F&& f) {
  for (std::size_t end = out.size();;) {
    const std::size_t nl = out.substr(0, end).rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text::TrimSpace(out.substr(start, end - start));
    if (!line.empty() && line.front() == '{') {
      auto obj = ej::DecodeObjectInside(line, out);
      if (obj && f(obj->root())) return;
    }
    if (nl == std::string_view::npos) return;
    end = nl;
  }
}

// Whether a backslash is followed by "u" anywhere in s (a \u escape, or an
// escaped backslash before a "u"); looked for at each backslash only.
bool HoldsBackslashU(std::string_view s) {
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\\', end - p))) != nullptr; ++p) {
    if (p + 1 < end && p[1] == 'u') return true;
  }
  return false;
}

// Whether s holds "text" in quotes; looked for at each "x" only (a rare
// letter in event lines, where a general search costs more than the parse
// it saves).
bool HoldsQuotedText(std::string_view s) {
  for (std::size_t i = 3; (i = s.find('x', i)) != std::string_view::npos; ++i) {
    if (i + 2 < s.size() && s.compare(i - 3, 6, "\"text\"") == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- tool table

// FilepathBaseSafe as a view into the text (or a constant).
std::string_view FilepathBaseView(std::string_view t, platform::Os os) {
  if (t.find('/') == std::string_view::npos) return t;
  auto isSep = [os](char c) { return c == '/' || (os == platform::Os::kWindows && c == '\\'); };
  std::string_view s = t;
  while (s.size() > 1 && isSep(s.back())) s.remove_suffix(1);
  if (s.size() == 1 && isSep(s.front())) return os == platform::Os::kWindows ? "\\" : "/";
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = s.size(); i > 0; --i) {
    if (isSep(s[i - 1])) {
      cut = i - 1;
      break;
    }
  }
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  if (s.empty()) return ".";
  return s;
}

// The progress item of a tool call added to `out`, its texts written in
// place; `key` is the name used to pick the row, `shown` the name as the
// user sees it. An empty key adds none.
void ToolItemTo(ProgressList& out, std::string_view key, std::string_view shown, std::string_view arg, bool kimi,
                platform::Os os) {
  if (key.empty()) return;
  ProgressItem& p = out.Add();
  ClipDetailTo(p.detail, text::TrimSpace(arg));
  if (key == "bash" || (kimi && (key == "run" || key == "shell"))) {
    p.kind.assign(LooksLikeTest(arg) ? "test" : "shell");
    p.action.assign("跑 shell 命令");
    return;
  }
  const std::string_view base = FilepathBaseView(arg, os);
  if (key == "edit" || key == "patch" || key == "write" || key == "multiedit") {
    p.kind.assign("edit");
    ClipProgressTo(p.action, "改 ", base);
    return;
  }
  if (key == "read" || key == "glob" || key == "grep" || key == "list" || key == "webfetch" ||
      (kimi && key == "search")) {
    // The shown name and a blank before the base, in a text kept by the
    // thread.
    struct Head {};
    std::string& head = platform::PerThread<std::string, Head>();
    head.assign(shown).append(" ");
    p.kind.assign("read");
    ClipProgressTo(p.action, head, base);
    if (head.capacity() > (64u << 10)) std::string().swap(head);
    return;
  }
  p.kind.assign("other");
  ClipProgressTo(p.action, shown);
  if (p.action.empty()) out.PopBack();
}

// Room reserved for a gathered answer at its first text part: a large
// block is only address space until written, and an answer that fits is
// never copied to grow.
constexpr std::size_t kAnswerRoom = 1u << 20;

// What ParseOpenCodeEvents takes from an event line.
void GatherOpenCodeAnswer(const OcEvent& e, OpenCodeAnswer& g) {
  g.any = true;
  if (g.sessionID.empty() && !IsBlank(e.session_id)) g.sessionID.assign(text::TrimSpace(e.session_id));
  if (e.has_part && e.part.type == "text" && !IsBlank(e.part.text)) {
    if (g.text.empty()) g.text.reserve(kAnswerRoom);
    if (!g.text.empty()) g.text.append("\n\n");
    g.text.append(text::TrimSpace(e.part.text));
  }
}

// Records an id; false when it was seen before. Empty ids are never kept.
bool FirstSighting(SpecStreamState& st, std::string_view id) {
  if (id.empty()) return true;
  return st.seen.Insert(id);
}

}  // namespace

// ---------------------------------------------------------------- answers

std::string JsonStringAt(base::JsonView obj, std::string_view path) {
  if (path.empty() || !obj.is_object()) return {};
  auto dot = path.find('.');
  base::JsonView v = obj[path.substr(0, dot)];
  if (v.missing()) return {};
  if (dot != std::string_view::npos) {
    if (!v.is_object()) return {};
    return JsonStringAt(v, path.substr(dot + 1));
  }
  return std::string(v.str());
}

std::optional<ParsedAnswer> ParseEventStream(std::string_view out) {
  // The last result event answers; without one, the last session id names
  // the session. Only those are kept while the events go by.
  std::optional<ParsedAnswer> result;
  std::string session;
  auto take = [&](const StreamEvent& ev) {
    if (ev.type == "result") {
      ParsedAnswer a;
      a.answer = Trimmed(ev.result);
      if (a.answer.empty() && ev.has_error) a.answer = Trimmed(ev.error_message);
      a.sessionID = Trimmed(ev.session_id);
      result = std::move(a);
    }
    if (!IsBlank(ev.session_id)) session.assign(ev.session_id);
  };
  if (!out.empty() && out.front() == '[') {
    base::JsonDoc arr = base::ReadJson(out);
    if (!arr.ok() || !arr.root().is_array()) return std::nullopt;
    for (base::JsonView e : arr.root()) {
      StreamEvent ev;
      if (!e.is_null() && !DecodeStreamEvent(e, &ev)) return std::nullopt;
      take(ev);
    }
  } else {
    // Read from the end: the last result answers whatever came before it,
    // so a stream that ends in its result is read one line deep.
    ForEachObjectLineFromEnd(out, [&](base::JsonView o) {
      StreamEvent ev;
      if (!DecodeStreamEvent(o, &ev)) return false;
      if (ev.type == "result") {
        take(ev);
        return true;
      }
      if (session.empty() && !IsBlank(ev.session_id)) session.assign(ev.session_id);
      return false;
    });
  }
  if (result) return result;
  if (!session.empty()) return ParsedAnswer{"", Trimmed(session)};
  return std::nullopt;
}

std::optional<ParsedAnswer> ParseKimiMessages(std::string_view out) {
  bool any = false;
  ParsedAnswer a;
  ForEachObjectLine(out, [&](base::JsonView o) {
    KimiMsg m;
    if (!DecodeKimiMsg(o, &m)) return;
    any = true;
    if (m.role == "meta" && m.type == "session.resume_hint" && !m.session_id.empty()) a.sessionID.assign(m.session_id);
    if (m.role == "assistant" && !IsBlank(m.content)) a.answer = Trimmed(m.content);
  });
  if (!any) return std::nullopt;
  return a;
}

std::optional<ParsedAnswer> ParseOpenCodeEvents(std::string_view out) {
  bool any = false;
  ParsedAnswer a;
  // The text parts, each trimmed, joined by blank lines (so the whole needs
  // no trimming). The answer can be most of a long output: room for the
  // output's size is reserved at the first text part.
  bool first_part = true;
  // Once a line was read and the session is known, only text parts add to
  // the result: a line that holds neither "text" in quotes nor a \u escape
  // (the only escape that can spell a letter of it) cannot have one and is
  // passed over unread.
  auto cannot_add = [&](std::string_view line) {
    return any && !a.sessionID.empty() && !HoldsBackslashU(line) && !HoldsQuotedText(line);
  };
  ForEachObjectLine(out, [&](base::JsonView o) {
    OcEvent e;
    if (!DecodeOcEvent(o, &e)) return;
    any = true;
    if (a.sessionID.empty() && !IsBlank(e.session_id)) a.sessionID = Trimmed(e.session_id);
    if (e.has_part && e.part.type == "text" && !IsBlank(e.part.text)) {
      if (first_part) {
        a.answer.reserve(out.size());
        first_part = false;
      } else {
        a.answer += "\n\n";
      }
      a.answer += text::TrimSpace(e.part.text);
    }
  }, cannot_add);
  if (!any) return std::nullopt;
  return a;
}

std::optional<ParsedAnswer> TakeOpenCodeAnswer(OpenCodeAnswer& g) {
  const bool any = g.gathering && g.any;
  g.gathering = false;
  std::optional<ParsedAnswer> a;
  if (any) a = ParsedAnswer{std::move(g.text), std::move(g.sessionID)};
  g = OpenCodeAnswer{};
  return a;
}

ParsedAnswer ParseSpecOutput(std::string_view raw, std::string_view resultStyle, std::string_view resultField,
                             std::string_view sessionField, std::string_view errorField) {
  const std::string_view out = text::TrimSpace(raw);
  // The whole output is the answer when nothing better is found; it is
  // copied only then (it can be many megabytes).
  auto whole = [out] { return ParsedAnswer{std::string(out), ""}; };
  if (resultStyle == "single-json") {
    auto obj = ej::DecodeObject(out);
    if (!obj) return whole();
    std::string answer = JsonStringAt(obj->root(), resultField);
    if (IsBlank(answer) && !errorField.empty()) answer = JsonStringAt(obj->root(), errorField);
    answer = Trimmed(answer);
    if (answer.empty()) answer = std::string(out);
    return {answer, Trimmed(JsonStringAt(obj->root(), sessionField))};
  }
  std::optional<ParsedAnswer> found;
  if (resultStyle == "event-stream") {
    found = ParseEventStream(out);
  } else if (resultStyle == "kimi-messages") {
    found = ParseKimiMessages(out);
  } else if (resultStyle == "opencode-events") {
    found = ParseOpenCodeEvents(out);
  } else {
    return whole();
  }
  return found ? std::move(*found) : whole();
}

// ---------------------------------------------------------------- progress

std::string KimiToolArg(std::string_view arguments) {
  auto obj = ej::DecodeObject(text::TrimSpace(arguments));
  if (!obj) return {};
  for (const char* key : {"command", "file_path", "path", "filePath", "pattern", "query", "url"}) {
    std::string_view v = obj->root()[key].str();
    if (!IsBlank(v)) return std::string(v);
  }
  return {};
}

std::string FilepathBaseSafe(std::string_view t, platform::Os os) { return std::string(FilepathBaseView(t, os)); }

void KimiProgressInto(std::string_view raw, SpecStreamState& st, ProgressList& out, platform::Os os) {
  std::string_view line = text::TrimSpace(raw);
  if (line.empty() || line.front() != '{') return;
  auto obj = ej::DecodeObject(line);
  if (!obj) return;
  KimiStreamLine l;
  if (!DecodeKimiStreamLine(obj->root(), &l)) return;
  if (l.role == "tool" && !IsBlank(l.content)) {
    ProgressItem& p = out.Add();
    p.kind.assign("other");
    ClipProgressTo(p.action, l.content);
    ClipDetailTo(p.detail, text::TrimSpace(l.content));
    if (p.action.empty()) out.PopBack();
    return;
  }
  if (l.role == "assistant" && !l.tool_calls.empty()) {
    const KimiToolCall& tc = l.tool_calls.front();
    if (!FirstSighting(st, tc.id)) return;
    const std::string name = Trimmed(tc.name);
    ToolItemTo(out, base::ToLower(name), name, KimiToolArg(tc.arguments), /*kimi=*/true, os);
  }
}

ProgressItem KimiProgress(std::string_view line, SpecStreamState& st, platform::Os os) {
  ProgressList items;
  KimiProgressInto(line, st, items, os);
  return items.empty() ? ProgressItem{} : std::move(items[0]);
}

void OpenCodeProgressInto(std::string_view raw, SpecStreamState& st, UsageInputSemantics sem, ProgressList& out,
                          platform::Os os) {
  std::string_view line = text::TrimSpace(raw);
  if (line.empty() || line.front() != '{') return;
  auto obj = ej::DecodeObject(line);
  if (!obj) return;
  OcEvent e;
  if (!DecodeOcEvent(obj->root(), &e)) return;
  if (st.answer.gathering) GatherOpenCodeAnswer(e, st.answer);
  if (!e.has_part) return;
  const OcPart& p = e.part;
  if (p.type == "text" && !IsBlank(p.text)) {
    ProgressItem& item = out.Add();
    item.kind.assign("think");
    ClipProgressTo(item.action, text::TrimSpace(p.text));
    if (item.action.empty()) out.PopBack();
    return;
  }
  if (p.type == "tool") {
    if (!FirstSighting(st, p.id)) return;
    std::string_view arg;
    for (std::string_view c : {p.command, p.file_path, p.path, p.pattern}) {
      if (!c.empty()) {
        arg = c;
        break;
      }
    }
    ToolItemTo(out, p.tool, p.tool, arg, /*kimi=*/false, os);
    return;
  }
  if (p.type == "step-finish" && p.has_tokens && p.total > 0) {
    st.contextTokens = p.total;
    long long in = p.input;
    if (sem == UsageInputSemantics::kIncludesCache) in = std::max(0LL, in - p.cache_read);
    st.usage.Tokens.In += in;
    st.usage.Tokens.Out += p.output + p.reasoning;
    st.usage.Tokens.CacheRead += p.cache_read;
    st.usage.Tokens.CacheWrite += p.cache_write;
    st.usage.CostUSD += p.cost;
    ProgressItem& item = out.Add();
    item.kind.assign("context");
    item.action.assign("上下文 ").append(std::to_string(p.total)).append(" tokens");
  }
}

ProgressItem OpenCodeProgress(std::string_view line, SpecStreamState& st, UsageInputSemantics sem, platform::Os os) {
  ProgressList items;
  OpenCodeProgressInto(line, st, sem, items, os);
  return items.empty() ? ProgressItem{} : std::move(items[0]);
}

}  // namespace runtimes
