/*
 * Reads the words of `pair` into a PairArgs and refuses folders that cannot hold a workspace. The
 * flags are read first, because --path may replace the working folder that the refusals and the
 * default name depend on. Environment, working folder and program name arrive as parameters; the
 * one-argument overload binds them to the real process.
 */
#include "workspaces/pair_args.h"


#include <cstdlib>
#include <filesystem>

#include "base/quote.h"
#include "base/unicode.h"
#include "front/usage.h"
#include "platform/file.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// "\" read as "/", cleaned lexically, lower-cased.
std::string NormalizePath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.empty()) return s;
  // Resolves "." and ".." without touching the disk, so "/home/../usr" is compared as "/usr". The
  // trailing "/" is then cut, except from a bare "/", so that a folder equals its root in Within.
  std::string clean = fs::path(s).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return base::ToLower(clean);
}

// Both sides must come normalized and root must not be empty, since its last byte is read. The
// byte after the root has to be "/": "/usr/local" is within "/usr", "/usrdata" is not.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// A path that cannot be examined counts as absent.
bool IsPlainFile(const fs::path& p) {
  auto st = platform::StatPath(p.string());
  return st.ok() && st->kind != platform::EntryKind::kDir;
}

std::string WorkingDir() {
  std::error_code ec;
  // The error_code form does not throw. On failure the folder stays empty, and ParsePairArgs then
  // leaves both path and default name empty.
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

bool IsProtectedWorkspacePath(std::string_view path, const EnvFn& env) {
  std::string p = NormalizePath(path);
  if (p.empty() || p == ".") return false;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "WINDIR", "SystemRoot"}) {
    std::string v = NormalizePath(env ? env(var) : std::string());
    // An unset variable reads as ""; it must be skipped, as Within cannot take an empty root.
    if (v.empty() || v == ".") continue;
    if (Within(p, v)) return true;
  }
  for (const char* root : {"/applications", "/system", "/library", "/usr", "/bin", "/sbin"}) {
    if (Within(p, root)) return true;
  }
  return false;
}

bool IsInstallBundleDir(std::string_view path) {
  std::string_view blanks = " \t\r\n\v\f";
  // A blank path would otherwise look for the scripts relative to the working folder.
  if (path.find_first_not_of(blanks) == std::string_view::npos) return false;
  fs::path dir{std::string(path)};
  return (IsPlainFile(dir / "install.ps1") && IsPlainFile(dir / "uninstall.ps1")) ||
         (IsPlainFile(dir / "install.sh") && IsPlainFile(dir / "uninstall.sh"));
}

base::Result<front::PairArgs> ParsePairArgs(const front::Words& words, std::string_view cwd, const EnvFn& env,
                                            std::string_view prog_name) {
  front::PairArgs a;
  a.path = std::string(cwd);
  std::string grant;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words are compared whole, so "--api=x" finds no slot and is refused like any unknown word.
    std::string* slot = w == "--api" ? &a.api : w == "--name" ? &a.name : w == "--path" ? &a.path
                      : w == "--grant" ? &grant : nullptr;
    if (slot == nullptr) return base::Error::New("pair 不认识参数 " + base::Quote(w), "usage");
    if (i + 1 >= words.size()) return base::Error::New(w + " 后面缺少取值", "usage");
    *slot = words[++i];
  }
  std::string prog(prog_name);
  if (IsProtectedWorkspacePath(a.path, env)) {
    return base::Error::New(a.path + " 是系统/安装目录，不能作为工作区。\n请 cd 到你的真实项目目录，或用 --path 明确指定：\n  " +
                                prog + " pair --path <你的项目目录>",
                            "usage");
  }
  if (IsInstallBundleDir(a.path)) {
    return base::Error::New(a.path +
                                " 看起来是 MarrowBay 安装包解压出来的目录（里面同时有 install 和 uninstall 脚本），不能当工作区。\n"
                                "工作区是**你的项目目录**，不是装东西的地方。\n  cd <你的项目目录> && " +
                                prog + " pair\n或者明确指定：" + prog + " pair --path <你的项目目录>",
                            "usage");
  }
  if (!a.path.empty()) {
    std::error_code ec;
    auto abs = fs::absolute(a.path, ec);
    if (!ec) a.path = abs.lexically_normal().string();
    while (a.path.size() > 1 && a.path.back() == '/') a.path.pop_back();
  }
  // Needs the trailing "/" already cut: filename() of "/home/ana/proj/" is empty, of
  // "/home/ana/proj" it is "proj".
  if (a.name.empty()) a.name = fs::path(a.path).filename().string();
  // Stored unsplit: "read,write" stays one entry.
  if (!grant.empty()) a.grants = {grant};
  return a;
}

base::Result<front::PairArgs> ParsePairArgs(const front::Words& words) {
  return ParsePairArgs(words, WorkingDir(), ProcessEnv, front::ProgName());
}

}  // namespace workspaces
