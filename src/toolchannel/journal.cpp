/*
 * Turns journal entries into JSON lines, appends them to a file and reads them back. Decoding
 * first tries a flat pass that fills an entry reused from line to line, and falls back to the
 * record reader when that pass cannot place the keys. The field names therefore stand in the
 * encoder, the record reader and the flat name table, and must change together. The rest captures
 * a file's hash and bytes, and cuts complete lines from a growing file, returning the length by
 * which the caller moves its offset.
 */
#include "toolchannel/journal.h"

#include <algorithm>

#include "base/flat_record.h"
#include "base/hash.h"
#include "base/json_inside.h"
#include "base/json_record.h"
#include "platform/file.h"
#include "vocab/blob_records.h"

namespace toolchannel {
namespace {

base::Json ImageJson(const ToolJournalImage& im) {
  base::Json j = base::Json::object();
  j["sha256"] = im.sha256;
  j["size"] = im.size;
  return j;
}

void DecodeImage(base::JsonIn& in, ToolJournalImage* im) {
  in.Str("sha256", &im->sha256);
  in.Int("size", &im->size);
}

}  // namespace

base::Json ToJson(const ToolJournalEntry& e) {
  base::JsonOut out;
  out.Time("ts", e.ts);
  out.Str("tool", e.tool);
  out.Str("path", e.path, true);
  if (e.before) out.Raw("before", ImageJson(*e.before));
  if (e.after) out.Raw("after", ImageJson(*e.after));
  out.Str("hunk", e.hunk, true);
  out.Bool("truncated", e.truncated, true);
  out.Str("command", e.command, true);
  if (e.exit_code) out.Int("exit_code", *e.exit_code);
  out.Str("output", e.output, true);
  out.Str("target", e.target, true);
  out.Str("kind", e.kind, true);
  out.Str("tier", e.tier, true);
  out.Str("name", e.name, true);
  out.Int("pid", e.pid, true);
  out.Str("log", e.log, true);
  out.Bool("sysops", e.sysops, true);
  out.Bool("ok", e.ok);
  out.Str("err", e.err, true);
  out.Bool("denied", e.denied, true);
  out.Str("verdict", e.verdict, true);
  out.Bool("scope_violation", e.scope_violation, true);
  return out.take();
}

std::optional<ToolJournalEntry> DecodeToolJournalEntry(std::string_view line) {
  ToolJournalEntry e;
  if (!DecodeToolJournalLine(line, line, &e)) return std::nullopt;
  return e;
}

namespace {

// The general decoder: the record reader, with its case-insensitive keys.
std::optional<ToolJournalEntry> DecodeWithRecordReader(base::JsonView root) {
  if (!root.is_object()) return std::nullopt;
  ToolJournalEntry e;
  base::JsonIn in(root, "toolJournalEntry");
  in.Time("ts", &e.ts);
  in.Str("tool", &e.tool);
  in.Str("path", &e.path);
  auto image = [&](std::string_view key, std::optional<ToolJournalImage>* out) {
    if (in.FindView(key).absent()) return;
    ToolJournalImage im;
    in.Obj(key, "toolJournalImage", &im, DecodeImage);
    *out = im;
  };
  image("before", &e.before);
  image("after", &e.after);
  in.Str("hunk", &e.hunk);
  in.Bool("truncated", &e.truncated);
  in.Str("command", &e.command);
  // Looked up first so that a recorded 0 stays apart from no exit code: a line with exit_code 0
  // gives an optional holding 0, a line without the key an empty one.
  if (!in.FindView("exit_code").absent()) {
    int64_t code = 0;
    in.Int("exit_code", &code);
    e.exit_code = code;
  }
  in.Str("output", &e.output);
  in.Str("target", &e.target);
  in.Str("kind", &e.kind);
  in.Str("tier", &e.tier);
  in.Str("name", &e.name);
  in.Int("pid", &e.pid);
  in.Str("log", &e.log);
  in.Bool("sysops", &e.sysops);
  in.Bool("ok", &e.ok);
  in.Str("err", &e.err);
  in.Bool("denied", &e.denied);
  in.Str("verdict", &e.verdict);
  in.Bool("scope_violation", &e.scope_violation);
  // None of the reads above is checked on its own; the reader holds the error, and this one check
  // drops the whole entry.
  if (in.error()) return std::nullopt;
  return e;
}

// The fields of a line, in the order of the struct.
enum Field : std::size_t {
  // Each value is the position of its name in the EntryFields() list, by which the scanned values
  // are picked: exit_code is the ninth name and kExitCode is 8. A new field needs the same place
  // in both lists, and kFields must stay last, since it sizes the array.
  kTs, kTool, kPath, kBefore, kAfter, kHunk, kTruncated, kCommand, kExitCode, kOutput, kTarget,
  kKind, kTier, kName, kPid, kLog, kSysops, kOk, kErr, kDenied, kVerdict, kScopeViolation, kFields
};

const base::FlatFields& EntryFields() {
  static const base::FlatFields fields{"ts",     "tool",   "path", "before", "after", "hunk",   "truncated", "command",
                                       "exit_code", "output", "target", "kind", "tier",  "name", "pid",
                                       "log",    "sysops", "ok",   "err",    "denied", "verdict", "scope_violation"};
  return fields;
}

const base::FlatFields& ImageFields() {
  static const base::FlatFields fields{"sha256", "size"};
  return fields;
}

enum class Flat { kDecoded, kRefused, kGeneral };

// An image into `im`, whose storage is reused.
Flat DecodeImageFlat(base::JsonView v, std::optional<ToolJournalImage>* im) {
  if (v.absent()) {
    im->reset();
    return Flat::kDecoded;
  }
  if (!v.is_object()) return Flat::kRefused;
  base::JsonView f[2];
  if (!ImageFields().Scan(v, f)) return Flat::kGeneral;
  if (!*im) im->emplace();
  (*im)->sha256.clear();
  (*im)->size = 0;
  if (!base::FlatStr(f[0], &(*im)->sha256) || !base::FlatInt(f[1], &(*im)->size)) return Flat::kRefused;
  return Flat::kDecoded;
}

// The record reader's decoding in one pass over the members, into an entry
// whose texts keep their storage from the line before.
Flat DecodeFlat(base::JsonView root, ToolJournalEntry* e) {
  base::JsonView f[kFields];
  if (!EntryFields().Scan(root, f)) return Flat::kGeneral;
  Flat images = DecodeImageFlat(f[kBefore], &e->before);
  if (images == Flat::kDecoded) images = DecodeImageFlat(f[kAfter], &e->after);
  if (images != Flat::kDecoded) return images;
  // The entry still holds the previous line. A key missing from this one must read as its default,
  // not as what the last line said, so the values are wiped before any is decoded.
  e->ts = base::Time();
  for (std::string* s : {&e->tool, &e->path, &e->hunk, &e->command, &e->output, &e->target, &e->kind, &e->tier,
                         &e->name, &e->log, &e->err, &e->verdict}) {
    s->clear();
  }
  e->truncated = e->sysops = e->ok = e->denied = e->scope_violation = false;
  e->pid = 0;
  e->exit_code.reset();
  // The chain stops at the first value that does not fit. The entry is then only partly filled,
  // which is why callers must not use it after a refusal.
  bool ok = base::FlatTime(f[kTs], &e->ts) && base::FlatStr(f[kTool], &e->tool) && base::FlatStr(f[kPath], &e->path) &&
            base::FlatStr(f[kHunk], &e->hunk) && base::FlatBool(f[kTruncated], &e->truncated) &&
            base::FlatStr(f[kCommand], &e->command);
  if (ok && !f[kExitCode].absent()) {
    int64_t code = 0;
    ok = base::FlatInt(f[kExitCode], &code);
    e->exit_code = code;
  }
  ok = ok && base::FlatStr(f[kOutput], &e->output) && base::FlatStr(f[kTarget], &e->target) &&
       base::FlatStr(f[kKind], &e->kind) && base::FlatStr(f[kTier], &e->tier) && base::FlatStr(f[kName], &e->name) &&
       base::FlatInt(f[kPid], &e->pid) && base::FlatStr(f[kLog], &e->log) && base::FlatBool(f[kSysops], &e->sysops) &&
       base::FlatBool(f[kOk], &e->ok) && base::FlatStr(f[kErr], &e->err) && base::FlatBool(f[kDenied], &e->denied) &&
       base::FlatStr(f[kVerdict], &e->verdict) && base::FlatBool(f[kScopeViolation], &e->scope_violation);
  return ok ? Flat::kDecoded : Flat::kRefused;
}

}  // namespace

bool DecodeToolJournalLine(std::string_view line, std::string_view buffer, ToolJournalEntry* e) {
  base::JsonDoc doc = base::ReadJsonInside(line, buffer);
  if (!doc.ok() || !doc.root().is_object()) return false;
  switch (DecodeFlat(doc.root(), e)) {
    case Flat::kDecoded: return true;
    case Flat::kRefused: return false;
    case Flat::kGeneral: break;
  }
  // The parsed document is used again, not the text. Whatever the flat pass left in *e is replaced
  // whole by the assignment below, so nothing of a half-done attempt remains.
  std::optional<ToolJournalEntry> general = DecodeWithRecordReader(doc.root());
  if (!general) return false;
  *e = std::move(*general);
  return true;
}

std::optional<ToolJournalEntry> DecodeToolJournalEntryWithRecordReader(std::string_view line) {
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok()) return std::nullopt;
  return DecodeWithRecordReader(doc.root());
}

bool AppendToolJournal(const std::string& path, ToolJournalEntry entry) {
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  if (entry.ts.IsZero()) entry.ts = base::Time::NowUTC();
  std::string line = base::WriteJsonLine(ToJson(entry));
  auto file = platform::File::Open(path, platform::OpenMode::kAppend);
  return file.ok() && !file->Write(line);
}

namespace {

// `path` opened for reading when it is a regular file, with its size.
std::optional<std::pair<platform::File, int64_t>> OpenIfRegular(const std::string& path) {
  auto file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok()) return std::nullopt;
  // Asked of the opened file, so that kind and size belong to what will be read even if the path
  // is replaced meanwhile.
  auto info = file->Info();
  if (!info.ok() || info->kind != platform::EntryKind::kFile) return std::nullopt;
  return std::make_pair(std::move(*file), info->size);
}

}  // namespace

std::optional<ImageOf> ToolJournalImageOf(const std::string& path) {
  auto opened = OpenIfRegular(path);
  if (!opened) return std::nullopt;
  platform::File& file = opened->first;
  ImageOf out;
  std::string bytes;
  base::Sha256 hash;
  const bool keep = opened->second <= kImageBytesLimit;
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    hash.Update(chunk);
    total += static_cast<int64_t>(*n);
    // The file may grow while it is read. Once the running total passes the limit nothing more is
    // appended, and has_bytes below turns false, so the part collected is not handed out.
    if (keep && total <= kImageBytesLimit) bytes.append(chunk);
  }
  out.image.sha256 = hash.HexDigest();
  // Counted from the bytes hashed, not taken from the size at opening, so that hash and size
  // describe the same content.
  out.image.size = total;
  out.has_bytes = total <= kImageBytesLimit;
  if (out.has_bytes) out.bytes = std::move(bytes);
  return out;
}

std::string ToolJournalDetail(ToolJournalEntry entry) {
  entry.ts = base::Time();
  return base::WriteJson(ToJson(entry));
}

std::size_t EachToolJournalEntry(std::string_view text, const std::function<void(const ToolJournalEntry&)>& each) {
  ToolJournalEntry e;
  std::size_t n = 0;
  std::size_t start = 0;
  // Equality is allowed for a text that ends in a line feed: two lines of one letter each make 4
  // bytes, and the last round starts at 4, finds an empty piece and leaves. A last line without a
  // feed is decoded too.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t b = piece.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos && DecodeToolJournalLine(piece.substr(b), text, &e)) {
      // The next line overwrites e, so a callback that wants to keep the entry must copy it, as
      // ParseToolJournal does.
      each(e);
      ++n;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return n;
}

std::vector<ToolJournalEntry> ParseToolJournal(std::string_view text) {
  std::vector<ToolJournalEntry> out;
  // Room for every line at once: growing the list step by step would move
  // every entry into fresh memory again at each step.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  EachToolJournalEntry(text, [&](const ToolJournalEntry& e) { out.push_back(e); });
  return out;
}

std::pair<std::string, int64_t> TailJSONL(const std::string& path, int64_t offset, int64_t block) {
  auto opened = OpenIfRegular(path);
  // An offset at or beyond the end gives no text and length 0, so a file that has shrunk is not
  // read again from its start.
  if (!opened || opened->second <= offset) return {};
  platform::File& file = opened->first;
  // A block of 0 or less counts as 1. With size 100, offset 40 and block 16, want is min(60, 16) =
  // 16.
  int64_t want = std::min<int64_t>(opened->second - offset, std::max<int64_t>(block, 1));
  std::string buf(static_cast<std::size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    auto n = file.ReadAt(buf.data() + got, static_cast<std::size_t>(want - got), offset + got);
    if (!n.ok() || *n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  buf.resize(static_cast<std::size_t>(got));
  std::size_t last = buf.rfind('\n');
  if (last == std::string::npos) {
    // A whole block without a line feed is no journal line: skip it.
    if (got == std::max<int64_t>(block, 1)) return {std::string(), got};
    return {};
  }
  // A line still being written is cut off and left for the next call: with 5 bytes read and the
  // last feed at index 2, the length is 3 and the last two bytes are read again.
  buf.resize(last + 1);
  // Taken before the move in the return statement empties buf.
  int64_t len = static_cast<int64_t>(buf.size());
  return {std::move(buf), len};
}

std::string JournalOutputTail(std::string_view output) {
  constexpr std::size_t kKeep = 2048;
  if (output.size() <= kKeep) return std::string(output);
  // Of 3000 bytes the first 952 are dropped. The mark comes on top of the 2048 kept.
  return "…" + std::string(output.substr(output.size() - kKeep));
}

}  // namespace toolchannel
