#include "toolchannel/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/hash.h"
#include "base/json_record.h"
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
  base::JsonDoc doc = base::ReadJson(line);
  if (!doc.ok() || !doc.root().is_object()) return std::nullopt;
  ToolJournalEntry e;
  base::JsonIn in(doc.root(), "toolJournalEntry");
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
  if (in.error()) return std::nullopt;
  return e;
}

bool AppendToolJournal(const std::string& path, ToolJournalEntry entry) {
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  if (entry.ts.IsZero()) entry.ts = base::Time::NowUTC();
  std::string line = base::WriteJsonLine(ToJson(entry));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

std::optional<ImageOf> ToolJournalImageOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ImageOf out;
  std::string bytes;
  base::Sha256 hash;
  const bool keep = st.st_size <= kImageBytesLimit;
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    hash.Update(chunk);
    total += n;
    if (keep && total <= kImageBytesLimit) bytes.append(chunk);
  }
  ::close(fd);
  out.image.sha256 = hash.HexDigest();
  out.image.size = total;
  out.has_bytes = total <= kImageBytesLimit;
  if (out.has_bytes) out.bytes = std::move(bytes);
  return out;
}

std::string ToolJournalDetail(ToolJournalEntry entry) {
  entry.ts = base::Time();
  return base::WriteJson(ToJson(entry));
}

std::vector<ToolJournalEntry> ParseToolJournal(std::string_view text) {
  std::vector<ToolJournalEntry> out;
  // Room for every line at once: growing the list step by step would move
  // every entry into fresh memory again at each step.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t b = piece.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos) {
      if (auto e = DecodeToolJournalEntry(piece.substr(b))) out.push_back(std::move(*e));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::pair<std::string, int64_t> TailJSONL(const std::string& path, int64_t offset, int64_t block) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= offset) {
    ::close(fd);
    return {};
  }
  int64_t want = std::min<int64_t>(st.st_size - offset, std::max<int64_t>(block, 1));
  std::string buf(static_cast<std::size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buf.data() + got, static_cast<std::size_t>(want - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  buf.resize(static_cast<std::size_t>(got));
  std::size_t last = buf.rfind('\n');
  if (last == std::string::npos) {
    // A whole block without a line feed is no journal line: skip it.
    if (got == std::max<int64_t>(block, 1)) return {std::string(), got};
    return {};
  }
  buf.resize(last + 1);
  int64_t len = static_cast<int64_t>(buf.size());
  return {std::move(buf), len};
}

std::string JournalOutputTail(std::string_view output) {
  constexpr std::size_t kKeep = 2048;
  if (output.size() <= kKeep) return std::string(output);
  return "…" + std::string(output.substr(output.size() - kKeep));
}

}  // namespace toolchannel
