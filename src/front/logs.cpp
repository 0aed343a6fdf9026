#include "front/logs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "base/flags.h"
#include "front/identity.h"
#include "front/usage.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;

constexpr std::streamoff kTailBlock = 65536;
constexpr size_t kFollowChunk = 32768;
constexpr auto kFollowPause = std::chrono::milliseconds(400);

base::Error ReadError(const std::string& path) {
  return base::Error::FromErrno(errno, "read " + path);
}

}  // namespace

std::string DaemonLogPath(std::string_view root) {
  std::string_view r = vocab::text::TrimSpace(root);
  if (r.empty()) return "/tmp/marrowbay-cli.log";
  return (fs::path(std::string(r)) / "daemon.log").string();
}

base::Error PrintTail(std::istream& file, int64_t n, std::ostream& out) {
  if (n <= 0) return {};
  file.clear();
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (size < 0) return base::Error::New("读不出日志文件的大小");

  std::string text;
  std::streamoff start = size;
  auto newlines = [&] { return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')); };
  while (start > 0 && newlines() <= n) {
    std::streamoff len = std::min(kTailBlock, start);
    start -= len;
    std::string block(static_cast<size_t>(len), '\0');
    file.seekg(start);
    file.read(block.data(), len);
    if (file.gcount() != len) return base::Error::New("读日志文件失败");
    text.insert(0, block);
  }

  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Keep the last n pieces between newlines.
  size_t cut = text.size();
  size_t from = 0;
  for (int64_t seen = 0; cut > 0; --cut) {
    if (text[cut - 1] == '\n' && ++seen == n) {
      from = cut;
      break;
    }
  }
  out << std::string_view(text).substr(from) << "\n";
  out.flush();

  file.clear();
  file.seekg(size);
  return {};
}

base::Error RunLogsOn(const std::string& log_path, const Words& args, Io& io, const platform::CancelToken* stop) {
  int64_t n = 80;
  bool follow = false;
  base::FlagSet flags("logs");
  flags.SetOutput([&io](std::string_view s) { io.err << s; });
  flags.Int("n", &n, 80, "打印最后多少行");
  flags.Bool("f", &follow, false, "跟着输出（Ctrl-C 退出）");
  if (auto err = flags.Parse(args)) return err;

  std::ifstream file(log_path, std::ios::binary);
  if (!file.is_open()) {
    int e = errno;
    std::error_code ec;
    if (!fs::exists(log_path, ec) && !ec) {
      std::string prog = ProgName();
      return base::Error::New("还没有日志文件（" + log_path + "）。\n  · 如果执行体是用 `" + prog +
                                  " run` 在前台跑的，它的输出就在那个终端里；\n  · 如果想要常驻并留下日志：`" + prog +
                                  " daemon install`",
                              "not_found");
    }
    return base::Error::FromErrno(e, "open " + log_path);
  }
  if (auto err = PrintTail(file, n, io.out)) return err;
  if (!follow) return {};

  std::string buf(kFollowChunk, '\0');
  for (;;) {
    if (stop && stop->Cancelled()) return {};
    file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = file.gcount();
    if (got > 0) {
      io.out.write(buf.data(), got);
      io.out.flush();
    }
    if (file.eof()) {
      file.clear();
      if (stop ? stop->WaitFor(kFollowPause) : (std::this_thread::sleep_for(kFollowPause), false)) return {};
      continue;
    }
    if (file.bad() || file.fail()) return ReadError(log_path);
  }
}

base::Error RunLogs(const Words& args, Io& io) {
  return RunLogsOn(DaemonLogPath(CurrentIdentityRoots().config_root), args, io);
}

}  // namespace front
