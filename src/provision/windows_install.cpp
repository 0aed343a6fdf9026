/*
 * Installs a missing tool on Windows by trying three sources in turn: winget, the pinned official
 * archive, then choco. PlatformBootstrap drives the order and stops at the first success; a source
 * that has no package id, is not on PATH or fails leaves a reason behind. The package managers run
 * through RunInstall under a time limit, with arguments meant to keep them from asking questions.
 * If all three fail, the reasons are joined into one error for the user.
 */
#include "provision/windows_install.h"

#include <map>

#include "base/duration.h"
#include "provision/machine.h"
#include "provision/manifest.h"
#include "provision/toolchain_install.h"
#include "provision/toolchain_roots.h"

namespace provision {
namespace {

// The std::less<> comparator lets Find search with a string_view without building a string first.
// The ids are matched exactly by winget ("-e"), so they must be spelled in full.
const std::map<std::string, std::string, std::less<>>& WingetIds() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"git", "Git.Git"},
      {"go", "GoLang.Go"},
      {"java", "EclipseAdoptium.Temurin.17.JDK"},
      {"node", "OpenJS.NodeJS.LTS"},
      {"python", "Python.Python.3.12"},
      {"android_sdk", "Google.AndroidStudio"},
      {"pdftotext", "oschwartz10612.Poppler"},
      {"pandoc", "JohnMacFarlane.Pandoc"},
      {"sqlite3", "SQLite.SQLite"},
      {"kubectl", "Kubernetes.kubectl"},
      {"aws", "Amazon.AWSCLI"},
      {"nginx", "nginxinc.nginx"},
  };
  return m;
}

// Covers fewer tools than the winget table: nginx has no entry here, so for it the choco step ends
// with the reason that there is no package id.
const std::map<std::string, std::string, std::less<>>& ChocoIds() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"git", "git"},           {"go", "golang"},       {"java", "temurin17"},  {"node", "nodejs"},
      {"python", "python312"},  {"android_sdk", "android-sdk"}, {"pdftotext", "xpdf-utils"},
      {"pandoc", "pandoc"},     {"sqlite3", "sqlite"},  {"kubectl", "kubernetes-cli"}, {"aws", "awscli"},
  };
  return m;
}

// An unknown tool gives "", which callers read as "this source has no package"; it is not an
// error.
std::string Find(const std::map<std::string, std::string, std::less<>>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

}  // namespace

std::string WingetID(std::string_view tool) { return Find(WingetIds(), tool); }
std::string ChocoID(std::string_view tool) { return Find(ChocoIds(), tool); }

std::vector<std::string> WingetArgs(const std::string& id) {
  // Nobody can answer a prompt here, so both agreements are accepted up front and interactivity is
  // off. The user scope asks for an install that is not machine-wide.
  return {"install", "-e", "--id", id, "--accept-package-agreements", "--accept-source-agreements", "--scope", "user",
          "--silent", "--disable-interactivity"};
}

std::vector<std::string> ChocoArgs(const std::string& id) {
  return {"install", id, "-y", "--confirm", "--no-progress", "--limit-output", "--allow-downgrade"};
}

base::Error RunInstall(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, const InstallOutput& output) {
  // The program's name goes first in argv; the argument lists above leave it out.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CancelToken ctx;
  CommandRun r = RunToInstallOutput(ctx, argv, limit, output);
  // Tested before r.err, so a run that hit the limit is reported with the kind "timeout" and a
  // hint about a hanging prompt.
  if (r.timedOut) {
    return base::Error::New(program + " 超时（" + base::FormatDuration(limit) + "）—— 疑似卡在交互提示，判为 incompatible",
                            "timeout");
  }
  return r.err;
}

base::Result<std::string> DirectDownload(const std::string& tool, const ArtifactFetcher& archives) {
  // Only what the built-in manifest pins: never an unpinned "latest" build.
  auto found = SharedBuiltinToolchainManifest().ArtifactFor(tool, M().os, M().arch);
  if (!found) return base::Error::New("没有官方发行包直链");
  // Without a home folder there is no managed root to install into, so this stops before anything
  // is downloaded.
  if (ManagedToolchainBin(tool).empty()) {
    return base::Error::New("拿不到用户目录（%USERPROFILE% / HOME 为空），算不出自管工具链目录");
  }
  platform::CancelToken ctx;
  auto [res, err] = InstallManagedToolchain(ctx, "", archives, found->first, found->second);
  // The original kind is kept, so callers can still tell failures apart behind the new text.
  if (err) return base::Error::New("官方包直链安装失败: " + err.message(), err.kind());
  return res.BinDir;
}

// The bool says whether this function took the job on, not whether it worked: false means the
// system is not Windows, while true with an error means each source was tried and failed.
std::pair<bool, base::Error> PlatformBootstrap(const EnvEntry& entry, const ArtifactFetcher& archives,
                                               const InstallOutput& output) {
  if (M().os != "windows") return {false, base::Error()};
  const std::string& name = entry.Name;
  std::string wingetWhy, directWhy, chocoWhy;
  // The id declared here stays in scope through the whole else-if chain, so the install branch
  // uses the same value that was tested for being empty.
  if (std::string id = WingetID(name); id.empty()) {
    wingetWhy = "没有 winget 包 ID";
  } else if (!LookOK("winget")) {
    wingetWhy = "winget 不在 PATH";
  } else if (auto e = RunInstall("winget", WingetArgs(id), std::chrono::seconds(300), output); e) {
    wingetWhy = e.message();
  } else {
    return {true, base::Error()};
  }
  // A failed winget run does not end the attempt. This step needs no package manager, so it can
  // still succeed on a machine that has neither winget nor choco.
  if (auto bin = DirectDownload(name, archives); bin.ok()) {
    return {true, base::Error()};
  } else {
    directWhy = bin.error().message();
  }
  if (std::string id = ChocoID(name); id.empty()) {
    chocoWhy = "没有 choco 包 ID";
  } else if (!LookOK("choco")) {
    chocoWhy = "choco 不在 PATH";
  } else if (auto e = RunInstall("choco", ChocoArgs(id), std::chrono::seconds(300), output); e) {
    chocoWhy = e.message();
  } else {
    return {true, base::Error()};
  }
  // Reached only after all three sources failed, so each of the three reasons has been set by its
  // own branch.
  return {true, base::Error::New("自动安装 " + name + " 失败：\n  winget: " + wingetWhy + "\n  官方包: " + directWhy +
                                 "\n  choco:  " + chocoWhy +
                                 "\n请手动安装，或先修好一个源：winget 首次要跑 `winget source update`；choco "
                                 "需要装（https://chocolatey.org/install）")};
}

}  // namespace provision
