/*
 * Turns the records of an exec gate into JSON and back, and reads and appends the files they
 * travel in. Each record kind has a ToJson and a decoder whose key names must agree, and one field
 * of the wrong type refuses the whole record. Whole files pass through ReadCapped, which bounds
 * what is held in memory. Growing files pass through LineTail, whose saved offset moves only past
 * lines that are finished or being skipped, so an unfinished line is read again by the next call.
 */
#include "enforce/gate_files.h"

#include <memory>

#include "platform/atomic_file.h"
#include "base/flat_record.h"
#include "base/json_inside.h"
#include "base/json_record.h"
#include "platform/file.h"
#include "platform/random.h"

namespace enforce {
namespace {

// Read step of ReadCapped (on the stack) and of LineTail::Each (on the heap). Lines may cross a
// block edge, so this value affects cost but not which lines come out.
constexpr std::size_t kReadBlock = 64 * 1024;
// At most this much of a file is consumed by one LineTail::Next call; the
// rest waits for the next call.
constexpr uint64_t kMaxBytesPerCall = 16u << 20;

// Opens a regular file for reading without ever blocking on a FIFO or a
// device that someone put in its place; its size goes to `size`.
base::Result<platform::File> OpenRegular(const std::string& path, std::int64_t* size) {
  auto f = platform::File::Open(path, platform::OpenMode::kRead);
  if (!f.ok()) return f.error();
  auto st = f->Info();
  // Asked of the open handle and not of the path, so the file that is checked is the one that is
  // read, even if the path is replaced in between.
  if (!st.ok() || st->kind != platform::EntryKind::kFile) return base::Error::New(path + " 不是普通文件");
  *size = st->size;
  return f;
}

// The whole file when it is a regular file of at most `cap` bytes.
base::Result<std::string> ReadCapped(const std::string& path, std::size_t cap) {
  // Filled by OpenRegular but not used for the limit: the cap counts the bytes really read, since
  // the file can grow after it was opened.
  std::int64_t size = 0;
  auto f = OpenRegular(path, &size);
  if (!f.ok()) return f.error();
  std::string data;
  char buf[kReadBlock];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // Tested before the append, so `data` never grows past `cap`; a file of exactly `cap` bytes is
    // still accepted.
    if (data.size() + *n > cap) return base::Error::New(path + " 超过 " + std::to_string(cap) + " 字节，不读");
    data.append(buf, *n);
  }
  return data;
}

// The keys must match those ToJson writes for a GateContext. An absent key leaves the field at its
// default, so values left out when empty come back the same. A wrong type is kept in `in`, and the
// caller must ask for it afterwards.
void DecodeContext(base::JsonIn& in, GateContext* c) {
  in.Str("task_id", &c->task_id);
  in.Str("scope_root", &c->scope_root);
  in.StrList("system_targets", &c->system_targets);
  in.StrList("system_paths", &c->system_paths);
  in.BoolMap("granted", &c->granted);
  in.Str("journal", &c->journal);
  in.Str("orig_path", &c->orig_path);
  in.Str("shim_dir", &c->shim_dir);
  in.Str("broker_req", &c->broker_req);
  in.Str("broker_out", &c->broker_out);
  in.Int("wait_timeout_sec", &c->wait_timeout_sec);
  in.Str("runtime_kind", &c->runtime_kind);
  in.Str("temp_dir", &c->temp_dir);
  in.Bool("confined", &c->confined);
  in.StrList("rerun", &c->rerun);
  in.Int("stamp_offset_sec", &c->stamp_offset_sec);
  in.Int("stamp_from", &c->stamp_from);
  in.Int("stamp_until", &c->stamp_until);
  in.Str("stamp_tz", &c->stamp_tz);
}

// Decodes one JSON object line with `decode`; nullopt on any failure.
template <class T, class F>
std::optional<T> DecodeLine(std::string_view line, std::string_view type, F decode) {
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  T rec;
  base::JsonIn in(doc.root(), type);
  decode(in, &rec);
  if (in.error()) return std::nullopt;
  return rec;
}

}  // namespace

base::Json ToJson(const GateContext& c) {
  base::JsonOut out;
  out.Str("task_id", c.task_id);
  out.Str("scope_root", c.scope_root);
  out.StrList("system_targets", c.system_targets, true);
  out.StrList("system_paths", c.system_paths, true);
  // An empty map is written as {} and not left out, so a context that grants nothing says so.
  out.Raw("granted", c.granted.empty() ? base::Json::object() : base::BoolMapJson(c.granted));
  out.Str("journal", c.journal);
  out.Str("orig_path", c.orig_path);
  out.Str("shim_dir", c.shim_dir);
  out.Str("broker_req", c.broker_req);
  out.Str("broker_out", c.broker_out);
  out.Int("wait_timeout_sec", c.wait_timeout_sec);
  out.Str("runtime_kind", c.runtime_kind);
  out.Str("temp_dir", c.temp_dir, true);
  out.Bool("confined", c.confined, true);
  out.StrList("rerun", c.rerun, true);
  // The four stamp fields describe one span and are written together or not at all. stamp_until
  // decides because an offset of 0 is a real value, as on a host that runs on UTC.
  if (c.stamp_until != 0) {
    out.Int("stamp_offset_sec", c.stamp_offset_sec);
    out.Int("stamp_from", c.stamp_from);
    out.Int("stamp_until", c.stamp_until);
    out.Str("stamp_tz", c.stamp_tz, true);
  }
  return out.take();
}

base::Error FromJson(const base::Json& j, GateContext* out) {
  if (!j.is_object()) return base::Error::New("gate.json 不是一个 JSON 对象");
  // Decoded into a local and moved out only after the error check, so a failure leaves *out as it
  // was.
  GateContext c;
  base::JsonIn in(j, "execGateContext");
  DecodeContext(in, &c);
  if (in.error()) return in.error();
  *out = std::move(c);
  return {};
}

base::Result<GateContext> ReadGateContext(const std::string& path) {
  auto data = ReadCapped(path, kMaxGateContextBytes);
  // Wrapped again so that callers can tell the two kinds apart. A file over the cap is refused
  // before any parsing and therefore counts as unreadable, not as broken.
  if (!data.ok()) return base::Error::New(data.error().message(), std::string(kGateUnreadable));
  auto j = base::ParseJson(*data);
  if (!j.ok()) return base::Error::New(j.error().message(), std::string(kGateBroken));
  GateContext c;
  if (auto err = FromJson(*j, &c)) return base::Error::New(err.message(), std::string(kGateBroken));
  return c;
}

base::Error WriteGateContext(const std::string& path, const GateContext& c) {
  // The context lives in the run's own gate folder and matters only while
  // the run lasts: replaced whole for the shims that read it, never flushed.
  return platform::WriteFileAtomic(path, base::WriteJsonIndent(ToJson(c)), 0600, platform::Flush::kNotDurable);
}

base::Json ToJson(const GateEntry& e) {
  base::JsonOut out;
  out.Str("at", base::FormatRFC3339Nano(e.at));
  out.Str("command", e.command);
  out.Str("verdict", e.verdict);
  out.Str("cap", e.cap, true);
  out.Str("tier", e.tier, true);
  out.Str("why", e.why, true);
  out.Bool("scope", e.scope, true);
  out.Bool("approved", e.approved, true);
  out.Bool("sysops", e.sysops, true);
  // The two keys go together: a command run again that exited with 0 shows "exit_code":0, while an
  // entry without rerun drops whatever exit_code holds.
  if (e.rerun) {
    out.Bool("rerun", true);
    out.Int("exit_code", e.exit_code);
  }
  return out.take();
}

namespace {

std::optional<GateEntry> DecodeGateEntryWithRecordReader(base::JsonView root) {
  if (!root.is_object()) return std::nullopt;
  GateEntry rec;
  base::JsonIn in(root, "execGateEntry");
  in.Time("at", &rec.at);
  in.Str("command", &rec.command);
  in.Str("verdict", &rec.verdict);
  in.Str("cap", &rec.cap);
  in.Str("tier", &rec.tier);
  in.Str("why", &rec.why);
  in.Bool("scope", &rec.scope);
  in.Bool("approved", &rec.approved);
  in.Bool("sysops", &rec.sysops);
  in.Bool("rerun", &rec.rerun);
  in.Int("exit_code", &rec.exit_code);
  if (in.error()) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<GateEntry> DecodeGateEntry(std::string_view line) {
  GateEntry e;
  // The line is passed as its own buffer, so nothing follows it there and it gets none of the
  // read-ahead room a LineTail block offers.
  if (!DecodeGateEntryLine(line, line, &e)) return std::nullopt;
  return e;
}

std::optional<GateEntry> DecodeGateEntryWithRecordReader(std::string_view line) {
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok()) return std::nullopt;
  return DecodeGateEntryWithRecordReader(doc.root());
}

bool DecodeGateEntryLine(std::string_view line, std::string_view buffer, GateEntry* e) {
  base::JsonDoc doc = base::ReadJsonInside(line, buffer);
  if (!doc.ok() || !doc.root().is_object()) return false;
  // The position of a name is the index of its value in `f`: "cap" is the fourth name and is
  // decoded from f[3]. A new field needs a name here, a larger `f`, a reset and a decode step
  // below, and its line in the record reader.
  static const base::FlatFields fields{"at",    "command",  "verdict", "cap",   "tier",     "why",
                                       "scope", "approved", "sysops",  "rerun", "exit_code"};
  base::JsonView f[11];
  if (fields.Scan(doc.root(), f)) {
    // The entry is reused from line to line, so each field is reset first. Otherwise a line with
    // only "verdict" after one with "cap":"git_push" would keep that cap.
    e->at = base::Time();
    for (std::string* s : {&e->command, &e->verdict, &e->cap, &e->tier, &e->why}) s->clear();
    e->scope = e->approved = e->sysops = e->rerun = false;
    e->exit_code = 0;
    // Stops at the first field that does not decode, with the earlier ones already stored; on
    // false the caller must not use *e. There is no second try with the record reader here.
    return base::FlatTime(f[0], &e->at) && base::FlatStr(f[1], &e->command) && base::FlatStr(f[2], &e->verdict) &&
           base::FlatStr(f[3], &e->cap) && base::FlatStr(f[4], &e->tier) && base::FlatStr(f[5], &e->why) &&
           base::FlatBool(f[6], &e->scope) && base::FlatBool(f[7], &e->approved) && base::FlatBool(f[8], &e->sysops) &&
           base::FlatBool(f[9], &e->rerun) && base::FlatInt(f[10], &e->exit_code);
  }
  // Reached when the scan declines the object. The record reader then decides alone, and its fresh
  // entry replaces *e whole.
  std::optional<GateEntry> general = DecodeGateEntryWithRecordReader(doc.root());
  if (!general) return false;
  *e = std::move(*general);
  return true;
}

base::Json ToJson(const GateAsk& a) {
  base::JsonOut out;
  out.Str("id", a.id);
  out.Str("at", base::FormatRFC3339Nano(a.at));
  out.Str("tier", a.tier);
  out.Str("class", a.cls);
  out.Str("command", a.command);
  out.Str("why", a.why);
  out.Int("wait_sec", a.wait_sec);
  out.Str("kind", a.kind, true);
  out.Str("cwd", a.cwd, true);
  out.StrList("needs", a.needs, true);
  out.Int("pid", a.pid, true);
  return out.take();
}

std::optional<GateAsk> DecodeGateAsk(std::string_view line) {
  return DecodeLine<GateAsk>(line, "execGateAsk", [](base::JsonIn& in, GateAsk* a) {
    in.Str("id", &a->id);
    in.Time("at", &a->at);
    in.Str("tier", &a->tier);
    in.Str("class", &a->cls);
    in.Str("command", &a->command);
    in.Str("why", &a->why);
    in.Int("wait_sec", &a->wait_sec);
    in.Str("kind", &a->kind);
    in.Str("cwd", &a->cwd);
    in.StrList("needs", &a->needs);
    in.Int("pid", &a->pid);
  });
}

// Ids name the verdict files, so neither "." nor "/" is let through and an id cannot point to
// another folder. The ranges are spelled out to keep the test independent of the locale; bytes of
// non-ASCII letters fail it.
bool SafeAskId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> NewAskId() {
  auto bytes = platform::RandomBytes(12);
  if (!bytes.ok()) return bytes.error();
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (char c : *bytes) {
    // Where char is signed, a byte of 0xaf would be -81 and shift to a negative index. As unsigned
    // it is 175, giving index 10 and then 15, hence "af".
    const auto b = static_cast<unsigned char>(c);
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

base::Json ToJson(const GateVerdict& v) {
  base::JsonOut out;
  out.Str("id", v.id);
  out.Str("state", v.state);
  out.Str("why", v.why);
  out.Bool("card", v.card);
  // Tests whether a code is present, not its value, so an exit code of 0 is written.
  if (v.exit_code) out.Int("exit_code", *v.exit_code);
  out.Str("output", v.output, true);
  return out.take();
}

std::optional<GateVerdict> ReadGateVerdict(const std::string& path) {
  // The cap covers the whole file, output included. A verdict beyond 1 MiB gives nullopt, which an
  // asker cannot tell from a verdict that has not come yet.
  auto data = ReadCapped(path, kMaxGateLineBytes);
  if (!data.ok() || data->empty()) return std::nullopt;
  base::JsonDoc doc = base::ReadJson(*data);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  GateVerdict v;
  base::JsonIn in(doc.root(), "execGateVerdict");
  in.Str("id", &v.id);
  in.Str("state", &v.state);
  in.Str("why", &v.why);
  in.Bool("card", &v.card);
  // Looked up first because Int on a missing key would leave `c` at 0, and a pending verdict would
  // then seem to carry exit code 0.
  if (!in.FindView("exit_code").absent()) {
    int64_t c = 0;
    in.Int("exit_code", &c);
    v.exit_code = c;
  }
  in.Str("output", &v.output);
  if (in.error()) return std::nullopt;
  return v;
}

base::Error AppendLine(const std::string& path, std::string_view line, bool create) {
  auto f = platform::File::Open(path, create ? platform::OpenMode::kAppend : platform::OpenMode::kAppendExisting,
                                platform::Follow::kNoLinks, 0600);
  if (!f.ok()) return f.error();
  auto st = f->Info();
  if (!st.ok() || st->kind != platform::EntryKind::kFile) return base::Error::New(path + " 不是普通文件");
  std::string buf;
  // Text and line feed are joined so that they go out in one write; with two, another process
  // could append between them. `line` must hold no line feed of its own, or readers would see two
  // records.
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  return f->Write(buf);
}

std::vector<std::string> LineTail::Next(const std::string& path) {
  std::vector<std::string> lines;
  // Copied, because the views handed out by Each end with the callback.
  Each(path, [&](std::string_view line, std::string_view) { lines.emplace_back(line); });
  return lines;
}

void LineTail::Each(const std::string& path,
                    const std::function<void(std::string_view line, std::string_view buffer)>& line) {
  std::int64_t file_size = 0;
  auto f = OpenRegular(path, &file_size);
  if (!f.ok()) return;
  const uint64_t size = static_cast<uint64_t>(file_size);
  // The file was cut or replaced by a shorter one. `skipping_` has to go too, or the first line of
  // the new content would be dropped as the rest of an old overlong one.
  if (size < offset_) {
    offset_ = 0;
    skipping_ = false;
  }
  const uint64_t start = offset_;
  uint64_t pos = offset_;
  std::string partial;
  // On the heap, and only when there is something to read: a buffer this
  // size in thread-local storage is zeroed at the start of the program and
  // of every thread, whether they ever read a gate file or not. Room is
  // left after a block so that its last line can be read in place too.
  std::unique_ptr<char[]> block;
  char* buf = nullptr;
  // `size` was taken at opening, so bytes appended meanwhile wait for the next call. The per-call
  // limit must stay above max_line_: an unfinished line starts over in each call, and one that
  // never fits in a call would hold the tail in place.
  while (pos < size && pos - start < kMaxBytesPerCall) {
    if (buf == nullptr) {
      block.reset(new char[kReadBlock + base::kJsonReadAhead]());
      buf = block.get();
    }
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kReadBlock, size - pos));
    auto got = f->ReadAt(buf, want, static_cast<std::int64_t>(pos));
    // A failed read ends the call quietly. `offset_` still stands after the last line dealt with,
    // so the next call resumes there.
    if (!got.ok() || *got == 0) break;
    const std::size_t n = *got;
    std::string_view chunk(buf, n);
    // Spans the read-ahead room too. Past `n` lie bytes of an earlier block or zeros, so only the
    // line's own length bounds its text.
    const std::string_view whole(buf, kReadBlock + base::kJsonReadAhead);
    std::size_t i = 0;
    while (i < chunk.size()) {
      std::size_t nl = chunk.find('\n', i);
      if (skipping_) {
        if (nl == std::string_view::npos) {
          // Skipped bytes are passed for good, so an overlong line is not read again while its end
          // is still to come.
          offset_ = pos + chunk.size();
          break;
        }
        skipping_ = false;
        i = nl + 1;
        offset_ = pos + i;
        continue;
      }
      if (nl == std::string_view::npos) {
        // `offset_` stays at the start of this line. The next block may complete it; if the call
        // ends first, `partial` is lost and the next call reads these bytes again.
        partial.append(chunk.substr(i));
        if (partial.size() > max_line_) {
          skipping_ = true;
          partial.clear();
          offset_ = pos + chunk.size();
        }
        break;
      }
      if (partial.empty()) {
        // The whole line lies in this block: handed over where it lies.
        if (nl - i <= max_line_) line(chunk.substr(i, nl - i), whole);
      } else {
        partial.append(chunk.substr(i, nl - i));
        // The line crossed a block edge, so the joined copy serves as its own buffer. The length
        // is tested again because the last piece may have taken it over max_line_.
        if (partial.size() <= max_line_) line(partial, partial);
        partial.clear();
      }
      i = nl + 1;
      offset_ = pos + i;
    }
    pos += static_cast<uint64_t>(n);
  }
}

std::vector<std::string> ReadAllLines(const std::string& path, std::size_t max_line) {
  std::vector<std::string> all;
  LineTail tail(max_line);
  for (;;) {
    uint64_t before = tail.offset();
    auto more = tail.Next(path);
    for (auto& l : more) all.push_back(std::move(l));
    // Ends on an offset that stands still, not on an empty result: a call that spends its 16 MiB
    // inside an overlong line returns nothing although more lines may follow.
    if (tail.offset() == before) break;
  }
  return all;
}

}  // namespace enforce
