/*
 * Keeps the start path of the process in one mutex-guarded string, derives the short program name
 * from it on each request, and builds notice and usage texts around a name the caller passes in.
 */
#include "front/usage.h"

#include <mutex>

#include "platform/os.h"
#include "platform/paths.h"

namespace front {
namespace {

std::mutex g_argv0_mu;
std::string g_argv0;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ProgNameFrom(std::string_view argv0) {
  auto slash = argv0.find_last_of(platform::PathSeparators());
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // The two tests run in turn, so "a.EXE.exe" becomes "a", while a mixed-case ".Exe" matches
  // neither and stays.
  if (EndsWith(name, ".exe")) name.remove_suffix(4);
  if (EndsWith(name, ".EXE")) name.remove_suffix(4);
  if (name.empty() || name == "." || name == "/") return "vantrel";
  return std::string(name);
}

void SetArgv0(std::string argv0) {
  std::lock_guard<std::mutex> lock(g_argv0_mu);
  g_argv0 = std::move(argv0);
}

std::string ProgName() {
  // ProgNameFrom reads g_argv0 through a view, so the lock must last until it has returned its own
  // copy; otherwise SetArgv0 could replace the text underneath.
  std::lock_guard<std::mutex> lock(g_argv0_mu);
  return ProgNameFrom(g_argv0);
}

bool IsLegacyProgramName(std::string_view name) {
  return name == "marrowbay-cli" || name == "lumenfold-cli";
}

std::string LegacyNameNotice(std::string_view prog_name) {
  if (!IsLegacyProgramName(prog_name)) return {};
  return "⚠️ `" + std::string(prog_name) + "` 是旧命令名，仍然可用但不再更新。请改用：vantrel（短名 vtrl）\n";
}

std::string InitUsage(std::string_view name) {
  return "用法: " + std::string(name) + " init '<分享链接>'\n" +
         "  形如 http://localhost:18091/?ws=<uuid>#t=<令牌>\n"
         "  手机端浏览器控制台执行 marrowbay.shareLink() 可以取到\n";
}

std::string PairUsage(std::string_view name) {
  return "用法: " + std::string(name) +
         " pair [--api <网关>] [--name <工作区名>] [--path <目录>] [--grant read,write]\n";
}

}  // namespace front
