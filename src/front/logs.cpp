/*
 * Shows the end of a log file and, on request, goes on copying what is appended. RunLogsOn opens
 * the file once and uses that handle throughout; PrintTail finds and prints the last lines and
 * returns the offset at which its view of the file ended. The follow loop reads on from that
 * offset, so text written while the tail was being printed is picked up next. Log text goes to the
 * output stream and notices go to the error stream.
 */
#include "front/logs.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "base/flags.h"
#include "front/identity.h"
#include "front/usage.h"
#include "platform/file.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kTailBlock = 65536;
constexpr size_t kFollowChunk = 32768;
constexpr auto kFollowPause = std::chrono::milliseconds(400);

// Reads `len` bytes at `off`; an error when fewer come back.
base::Error ReadAt(platform::File& file, char* buf, int64_t len, int64_t off) {
  // A read may return less than was asked for, so the rest is fetched in further rounds. Zero
  // bytes means the file now ends before the range does; without that check the loop would never
  // finish.
  while (len > 0) {
    auto n = file.ReadAt(buf, static_cast<size_t>(len), off);
    if (!n.ok()) return n.error().Wrap("读日志文件失败");
    if (*n == 0) return base::Error::New("读日志文件失败：文件在读的时候变短了");
    buf += *n;
    len -= static_cast<int64_t>(*n);
    off += static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace

std::string DaemonLogPath(std::string_view root) {
  std::string_view r = vocab::text::TrimSpace(root);
  if (r.empty()) return "/tmp/marrowbay-cli.log";
  return (fs::path(std::string(r)) / "daemon.log").string();
}

// Example: for "a\nb\n\n" (5 bytes) and n = 1, the walk drops the two final breaks (stop = 3),
// passes "b", and meets the break at offset 1, so start = 2 and "b" is printed.
base::Result<int64_t> PrintTail(platform::File& file, int64_t n, std::ostream& out) {
  auto info = file.Info();
  if (!info.ok()) return info.error().Wrap("读不出日志文件的大小");
  const int64_t size = info->size;
  if (n <= 0) return size;

  std::vector<char> block(static_cast<size_t>(kTailBlock));
  // Walk back from the end: first over the trailing line breaks, then over
  // n line breaks more; what lies between is printed.
  int64_t stop = size;  // end of the text without its trailing line breaks
  // Stays 0 when the text has fewer than n line breaks before its end, so the whole of it is
  // shown.
  int64_t start = 0;    // where the last n lines begin
  bool trailing = true;
  int64_t seen = 0;
  bool found = false;
  // `trailing`, `seen` and `stop` live outside the loop, so a run of line breaks or a long line
  // may cross a block border without being miscounted.
  for (int64_t hi = size; hi > 0 && !found;) {
    int64_t lo = hi > kTailBlock ? hi - kTailBlock : 0;
    if (auto err = ReadAt(file, block.data(), hi - lo, lo)) return err;
    for (int64_t i = hi - lo; i > 0; --i) {
      char c = block[static_cast<size_t>(i - 1)];
      if (trailing) {
        if (c == '\n') {
          stop = lo + i - 1;
          continue;
        }
        trailing = false;
      }
      if (c == '\n' && ++seen == n) {
        start = lo + i;
        found = true;
        break;
      }
    }
    hi = lo;
  }
  // This also covers an empty file. The copy loop then does nothing and a single line break is
  // printed.
  if (trailing) stop = 0;  // nothing but line breaks

  for (int64_t at = start; at < stop;) {
    int64_t len = std::min(kTailBlock, stop - at);
    if (auto err = ReadAt(file, block.data(), len, at)) return err;
    out.write(block.data(), static_cast<std::streamsize>(len));
    at += len;
  }
  out << "\n";
  out.flush();
  // This is the size taken at the start, not `stop` and not the present size; a follower starting
  // there neither repeats the dropped line breaks nor misses later text.
  return size;
}

base::Error RunLogsOn(const std::string& log_path, const Words& args, Io& io, const platform::CancelToken* stop) {
  int64_t n = 80;
  bool follow = false;
  base::FlagSet flags("logs");
  flags.SetOutput([&io](std::string_view s) { io.err << s; });
  flags.Int("n", &n, 80, "打印最后多少行");
  flags.Bool("f", &follow, false, "跟着输出（Ctrl-C 退出）");
  if (auto err = flags.Parse(args)) return err;

  // A FIFO in the log's place is refused at once, never waited on.
  auto opened = platform::File::Open(log_path, platform::OpenMode::kRead);
  if (!opened.ok()) {
    // The error is replaced by advice on how to get a log, but keeps the code "not_found" so that
    // callers can still tell this case apart.
    if (opened.error().Is("not_found")) {
      std::string prog = ProgName();
      return base::Error::New("还没有日志文件（" + log_path + "）。\n  · 如果执行体是用 `" + prog +
                                  " run` 在前台跑的，它的输出就在那个终端里；\n  · 如果想要常驻并留下日志：`" + prog +
                                  " daemon install`",
                              "not_found");
    }
    return opened.error();
  }
  platform::File& file = *opened;
  // The kind is asked of the open file, not of the path, so the answer is about the very file that
  // is read below.
  auto info = file.Info();
  if (!info.ok()) return info.error();
  if (info->kind != platform::EntryKind::kFile) {
    return base::Error::New(log_path + " 不是普通文件，而是" + platform::FileTypeWords(*info) +
                                " —— logs 只读执行体写下的日志文件",
                            "not_regular");
  }

  auto tail = PrintTail(file, n, io.out);
  if (!tail.ok()) return tail.error();
  if (!follow) return {};

  int64_t pos = *tail;
  std::vector<char> buf(kFollowChunk);
  for (;;) {
    // Checked before every read because the `continue` after a successful one skips the wait; a
    // log that grows without pause could otherwise not be stopped.
    if (stop && stop->Cancelled()) return {};
    auto got = file.ReadAt(buf.data(), buf.size(), pos);
    if (!got.ok()) return got.error();
    if (*got > 0) {
      io.out.write(buf.data(), static_cast<std::streamsize>(*got));
      io.out.flush();
      pos += static_cast<int64_t>(*got);
      continue;
    }
    // Reached only when there is nothing to read at `pos`. A failed query is ignored and the loop
    // simply tries again after the pause.
    if (auto now = file.Info(); now.ok() && now->size < pos) {
      // Rotated by truncation: what is there now is new.
      io.err << "（" << log_path << " 变短了，多半是被截断轮转了 —— 从头接着跟）\n";
      io.err.flush();
      pos = 0;
      continue;
    }
    // With a token the pause ends early on cancellation and returns. Without one the comma
    // expression sleeps and yields false, so the loop goes on.
    if (stop ? stop->WaitFor(kFollowPause) : (std::this_thread::sleep_for(kFollowPause), false)) return {};
  }
}

// Passes no token, so with -f this returns only on an error.
base::Error RunLogs(const Words& args, Io& io) {
  return RunLogsOn(DaemonLogPath(CurrentIdentityRoots().config_root), args, io);
}

}  // namespace front
