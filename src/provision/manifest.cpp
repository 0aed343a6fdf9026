/*
 * Holds the rules, lookups, JSON form and built-in tables of the toolchain manifest. A manifest
 * comes into being either by decoding JSON text or by assembling the built-in tables once per
 * process; neither way runs Validate, so a caller that wants the rules enforced calls it on the
 * result. Validation descends from manifest to release to artifact and stops at the first broken
 * rule. The ToJson and Decode functions mirror one another through the same key names, so a field
 * added on one side has to be added on the other.
 */
#include "provision/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/quote.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

bool Blank(const std::string& s) { return vocab::text::TrimSpace(s).empty(); }

// Exactly 64 lowercase hex digits, the text form of a 32-byte SHA-256 digest. An uppercase digest
// is refused, so sums copied from a source that prints A-F have to be lowered first.
bool IsPin(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Q(std::string_view s) { return base::Quote(s); }

}  // namespace

// An empty GOARCH passes, since it stands for any architecture; the label in the messages then
// ends in a slash, as in "gradle/linux/". GOOS has no such wildcard and must not be blank.
base::Error ToolchainArtifact::Validate(const std::string& tool) const {
  const std::string label = tool + "/" + GOOS + "/" + GOARCH;
  if (Blank(GOOS)) return base::Error::New("toolchain manifest: " + tool + " 的 artifact 没有 goos");
  if (URL.rfind("https://", 0) != 0) {
    return base::Error::New("toolchain manifest: " + label +
                            " 的 URL 不是 https —— 明文取一份随后会进每个子进程 PATH 的二进制，指纹再对也拦不住降级攻击（" +
                            Q(URL) + "）");
  }
  if (!IsPin(SHA256)) {
    return base::Error::New("toolchain manifest: " + label + " 没有合法的 sha256（拿到 " + Q(SHA256) +
                            "）—— 没有指纹就不许安装，这条不是可选项");
  }
  // Archive is a std::string, so these comparisons look at the text and not at the addresses of
  // the constants.
  if (Archive != kArchiveZip && Archive != kArchiveTarGz) {
    return base::Error::New("toolchain manifest: " + label + " 的封装格式 " + Q(Archive) +
                            " 认不出 —— 不认识就不解压，不「试试看」");
  }
  // Zero is valid and means that no leading folder is removed. The field is signed, so a negative
  // number in a document arrives here as such and can be refused.
  if (StripComponents < 0) return base::Error::New("toolchain manifest: " + label + " 的 strip_components 是负数");
  return {};
}

// The tool name is checked first because the later messages are built from it, and the version
// before the reason for the same cause. Vendor is not checked and may be blank.
base::Error ToolchainRelease::Validate() const {
  if (Blank(Tool)) return base::Error::New("toolchain manifest: release 没有 tool 名");
  if (Blank(Version)) return base::Error::New("toolchain manifest: " + Tool + " 没有版本号");
  if (Blank(Why)) return base::Error::New("toolchain manifest: " + Tool + " 钉在 " + Version + " 却没写理由");
  if (Artifacts.empty()) return base::Error::New("toolchain manifest: " + Tool + " 一个平台的包都没有");
  // An Error tests true when it holds a failure, so the first artifact that breaks a rule ends the
  // loop and its message is passed up unchanged.
  for (const auto& a : Artifacts) {
    if (auto e = a.Validate(Tool)) return e;
  }
  return {};
}

// The schema number comes first, because the meaning of the other fields depends on it. A
// default-constructed manifest has schema 0 and therefore fails here.
base::Error ToolchainManifest::Validate() const {
  if (SchemaVersion != 1) {
    return base::Error::New(fmt::format(
        "toolchain manifest: schema_version={}，本执行机只认 {} —— 认不出的形状一律不安装（按老形状读新清单，每一格都像是真的）",
        SchemaVersion, 1));
  }
  if (Releases.empty()) return base::Error::New("toolchain manifest: 一条 release 都没有");
  // Each release is compared with the ones before it, so a pair of equal names is found when the
  // later one is reached; three releases take 0 + 1 + 2 = 3 comparisons. Names are compared
  // exactly, so "go" and "Go" count as two tools.
  for (std::size_t i = 0; i < Releases.size(); ++i) {
    if (auto e = Releases[i].Validate()) return e;
    for (std::size_t j = 0; j < i; ++j) {
      if (Releases[j].Tool == Releases[i].Tool) {
        return base::Error::New("toolchain manifest: " + Releases[i].Tool +
                                " 出现了两次 —— 两条同名 release，装哪一份取决于遍历顺序");
      }
    }
  }
  // An empty unmanaged list is valid, and so is an entry without a fallback; the tool name and the
  // reason are what an entry must carry.
  for (const auto& u : Unmanaged) {
    if (Blank(u.Tool)) return base::Error::New("toolchain manifest: unmanaged 里有一条没有 tool 名");
    if (Blank(u.Why)) {
      return base::Error::New("toolchain manifest: " + u.Tool + " 标为不受管却没写理由 —— 「没做」和「判断不该做」必须分得开");
    }
  }
  return {};
}

// Both halves of the pair are copies, so the result stays usable after the manifest is gone. An
// empty result covers two cases alike: the tool has no release, or its release has nothing for
// this platform.
std::optional<std::pair<ToolchainRelease, ToolchainArtifact>> ToolchainManifest::ArtifactFor(
    std::string_view tool, std::string_view os, std::string_view arch) const {
  for (const auto& r : Releases) {
    if (r.Tool != tool) continue;
    for (const auto& a : r.Artifacts) {
      if (a.GOOS == os && a.GOARCH == arch) return std::make_pair(r, a);
    }
    // A second pass, run after the exact one has failed, makes an exact architecture win wherever
    // it stands in the list. For gradle on linux/arm64 the first pass finds no row with "arm64",
    // and this one takes the linux row whose GOARCH is empty.
    for (const auto& a : r.Artifacts) {
      if (a.GOOS == os && a.GOARCH.empty()) return std::make_pair(r, a);
    }
    // The search ends with the first release of that name. Validate refuses a second one, so in a
    // validated manifest nothing is passed over.
    return std::nullopt;
  }
  return std::nullopt;
}

// Answers with a copy of the entry, including its reason and fallback. An empty result means that
// the tool is not on the unmanaged list, not that it is managed.
std::optional<UnmanagedToolchain> ToolchainManifest::UnmanagedReason(std::string_view tool) const {
  for (const auto& u : Unmanaged) {
    if (u.Tool == tool) return u;
  }
  return std::nullopt;
}

// The key names are the wire format and have to stay equal to those in DecodeArtifact, or a
// written manifest would not read back the same.
base::Json ToolchainArtifactToJson(const ToolchainArtifact& a) {
  base::JsonOut out;
  out.Str("goos", a.GOOS);
  out.Str("goarch", a.GOARCH);
  out.Str("url", a.URL);
  out.Str("sha256", a.SHA256);
  out.Str("archive", a.Archive);
  out.Int("strip_components", a.StripComponents);
  out.Str("bin_subdir", a.BinSubdir);
  return out.take();
}

base::Json ToolchainReleaseToJson(const ToolchainRelease& r) {
  base::JsonOut out;
  out.Str("tool", r.Tool);
  out.Str("version", r.Version);
  out.Str("vendor", r.Vendor);
  out.Str("why", r.Why);
  out.List("artifacts", r.Artifacts, ToolchainArtifactToJson);
  return out.take();
}

base::Json UnmanagedToolchainToJson(const UnmanagedToolchain& u) {
  base::JsonOut out;
  out.Str("tool", u.Tool);
  out.Str("why", u.Why);
  out.Str("fallback", u.Fallback);
  return out.take();
}

// Lists are written through the converter of their element type, so the nesting of the document
// follows that of the structs: manifest, release, artifact.
base::Json ToolchainManifestToJson(const ToolchainManifest& m) {
  base::JsonOut out;
  out.Int("schema_version", m.SchemaVersion);
  out.Str("source", m.Source);
  out.List("releases", m.Releases, ToolchainReleaseToJson);
  out.List("unmanaged", m.Unmanaged, UnmanagedToolchainToJson);
  return out.take();
}

namespace {

// Returns nothing: a field of the wrong type is left for the reader to remember, and
// ParseToolchainManifest asks for that error once at the end.
void DecodeArtifact(base::JsonIn& in, ToolchainArtifact* a) {
  in.Str("goos", &a->GOOS);
  in.Str("goarch", &a->GOARCH);
  in.Str("url", &a->URL);
  in.Str("sha256", &a->SHA256);
  in.Str("archive", &a->Archive);
  in.Int("strip_components", &a->StripComponents);
  in.Str("bin_subdir", &a->BinSubdir);
}
void DecodeRelease(base::JsonIn& in, ToolchainRelease* r) {
  in.Str("tool", &r->Tool);
  in.Str("version", &r->Version);
  in.Str("vendor", &r->Vendor);
  in.Str("why", &r->Why);
  in.List("artifacts", "ToolchainArtifact", &r->Artifacts, DecodeArtifact);
}
void DecodeUnmanaged(base::JsonIn& in, UnmanagedToolchain* u) {
  in.Str("tool", &u->Tool);
  in.Str("why", &u->Why);
  in.Str("fallback", &u->Fallback);
}

}  // namespace

// Fails in three ways: the text is not JSON, its top level is not an object, or a field cannot be
// read. In each case the caller gets the error and no partly filled manifest.
base::Result<ToolchainManifest> ParseToolchainManifest(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  // Tested before the field reader is built, so an array or a bare number at the top gets a
  // message of its own.
  if (!j->is_object()) return base::Error::New("toolchain manifest: 不是一个 JSON 对象", "json");
  ToolchainManifest m;
  base::JsonIn in(*j, "ToolchainManifest");
  in.Int("schema_version", &m.SchemaVersion);
  in.Str("source", &m.Source);
  in.List("releases", "ToolchainRelease", &m.Releases, DecodeRelease);
  in.List("unmanaged", "UnmanagedToolchain", &m.Unmanaged, DecodeUnmanaged);
  if (in.error()) return in.error();
  return m;
}

namespace {

// The initializer follows the declaration order of ToolchainArtifact, which differs from the
// parameter order here. Most fields are strings, so swapping two of them in the struct would still
// compile and put values in the wrong place. The strip count is fixed at 1 because these archives
// wrap their content in one top folder: go/bin/go becomes bin/go, and BinSubdir "bin" then points
// at it.
ToolchainArtifact Art(const char* os, const char* arch, const char* kind, const char* bin, std::string url,
                      const char* sha) {
  return {os, arch, std::move(url), sha, kind, 1, bin};
}

// The vendors' published SHA-256 sums could not be read where this table was
// written; until they are filled in, every built-in archive fails its digest
// check (nothing unchecked is ever installed) and installs fall back to the
// package manager. The sums to put here are the vendors' own: SHASUMS256.txt
// beside the Node.js archives, the sha256 of each file in the Go download
// list, the .sha256.txt beside each Temurin asset and the .sha256 beside the
// Gradle distribution.
constexpr char kUnfilledPin[] = "0000000000000000000000000000000000000000000000000000000000000000";

// The version of a release is repeated in its Version field, in the file names and, for some
// tools, in the address prefix. An upgrade has to change these together, along with the digests of
// the new files.
std::vector<ToolchainRelease> BuiltinReleases() {
  const std::string goDl = "https://go.dev/dl/";
  const std::string gradleDl = "https://services.gradle.org/distributions/";
  const std::string temurin = "https://github.com/adoptium/temurin17-binaries/releases/download/";
  const std::string t201 = temurin + "jdk-17.0.20.1%2B1/";
  const std::string t208 = temurin + "jdk-17.0.20%2B8/";
  const std::string nodeDl = "https://nodejs.org/dist/v22.15.0/";
  const char* gradleSha = kUnfilledPin;
  std::vector<ToolchainRelease> r;
  // The archive names say x64 where the table says amd64; the table's spelling is the one
  // ArtifactFor compares with. The Windows zip keeps node.exe in its top folder, hence the empty
  // BinSubdir. There is no windows/arm64 row, so the lookup comes back empty there.
  r.push_back({"node", "22.15.0", "OpenJS Foundation（https://nodejs.org/dist/）",
               "22.x 是当前 LTS 线；22.15.0 与 Windows 侧原 officialDownloadFor 钉的版本一致。",
               {
                   Art("darwin", "arm64", kArchiveTarGz, "bin", nodeDl + "node-v22.15.0-darwin-arm64.tar.gz",
                       kUnfilledPin),
                   Art("darwin", "amd64", kArchiveTarGz, "bin", nodeDl + "node-v22.15.0-darwin-x64.tar.gz",
                       kUnfilledPin),
                   Art("linux", "amd64", kArchiveTarGz, "bin", nodeDl + "node-v22.15.0-linux-x64.tar.gz",
                       kUnfilledPin),
                   Art("linux", "arm64", kArchiveTarGz, "bin", nodeDl + "node-v22.15.0-linux-arm64.tar.gz",
                       kUnfilledPin),
                   Art("windows", "amd64", kArchiveZip, "", nodeDl + "node-v22.15.0-win-x64.zip",
                       kUnfilledPin),
               }});
  r.push_back({"go", "1.24.4", "Google（https://go.dev/dl/）",
               "1.24 线；1.24.4 是 Windows 侧原直链安装（officialDownloadFor）钉过的版本，换一个版本会让已经装过的机器再装一份。",
               {
                   Art("darwin", "arm64", kArchiveTarGz, "bin", goDl + "go1.24.4.darwin-arm64.tar.gz",
                       kUnfilledPin),
                   Art("darwin", "amd64", kArchiveTarGz, "bin", goDl + "go1.24.4.darwin-amd64.tar.gz",
                       kUnfilledPin),
                   Art("linux", "amd64", kArchiveTarGz, "bin", goDl + "go1.24.4.linux-amd64.tar.gz",
                       kUnfilledPin),
                   Art("linux", "arm64", kArchiveTarGz, "bin", goDl + "go1.24.4.linux-arm64.tar.gz",
                       kUnfilledPin),
                   Art("windows", "amd64", kArchiveZip, "bin", goDl + "go1.24.4.windows-amd64.zip",
                       kUnfilledPin),
                   Art("windows", "arm64", kArchiveZip, "bin", goDl + "go1.24.4.windows-arm64.zip",
                       kUnfilledPin),
               }});
  r.push_back({"java", "17.0.20", "Eclipse Adoptium Temurin",
               "EnvRegistry 里 java 的最低要求是 17（Android Gradle Plugin 8.x 要 17）；Temurin 是唯一给出稳定 checksum API 的免费 JDK 发行方。",
               {
                   Art("darwin", "arm64", kArchiveTarGz, "Contents/Home/bin",
                       t201 + "OpenJDK17U-jdk_aarch64_mac_hotspot_17.0.20.1_1.tar.gz",
                       kUnfilledPin),
                   Art("darwin", "amd64", kArchiveTarGz, "Contents/Home/bin",
                       t201 + "OpenJDK17U-jdk_x64_mac_hotspot_17.0.20.1_1.tar.gz",
                       kUnfilledPin),
                   Art("linux", "amd64", kArchiveTarGz, "bin", t201 + "OpenJDK17U-jdk_x64_linux_hotspot_17.0.20.1_1.tar.gz",
                       kUnfilledPin),
                   Art("linux", "arm64", kArchiveTarGz, "bin", t208 + "OpenJDK17U-jdk_aarch64_linux_hotspot_17.0.20_8.tar.gz",
                       kUnfilledPin),
                   Art("windows", "amd64", kArchiveZip, "bin", t208 + "OpenJDK17U-jdk_x64_windows_hotspot_17.0.20_8.zip",
                       kUnfilledPin),
               }});
  // One zip serves the three systems, so the rows differ in GOOS alone and share one digest
  // variable. Their empty GOARCH is found by the second pass of ArtifactFor.
  r.push_back({"gradle", "8.14", "Gradle Inc.（https://services.gradle.org/distributions/）",
               "Android 侧 gradle-wrapper 用的是 8.x；受管的这一份只在**项目里没有 gradlew** 时才轮得到 —— 有 wrapper 就用 "
               "wrapper，那是项目自己钉的版本。",
               {
                   Art("darwin", "", kArchiveZip, "bin", gradleDl + "gradle-8.14-bin.zip", gradleSha),
                   Art("linux", "", kArchiveZip, "bin", gradleDl + "gradle-8.14-bin.zip", gradleSha),
                   Art("windows", "", kArchiveZip, "bin", gradleDl + "gradle-8.14-bin.zip", gradleSha),
               }});
  return r;
}

// The strings of an entry are, in order, the tool name, the reason and the fallback. They share a
// type, so a swapped pair would still compile.
std::vector<UnmanagedToolchain> BuiltinUnmanaged() {
  return {
      {"python",
       "macOS 与 Windows 上没有官方的「解压即用」版本：官方只发安装器（.pkg / .exe），会写系统目录、改默认的 python —— 那是 "
       "ENV_REQUIRES_SYSTEM_CHANGE，不能无人值守地跑；第三方的独立构建是有，但把用户的 python 换成非官方的字节，不是执行体该替用户做的决定。",
       "macOS 已自带 python3；缺的话用 brew install python / winget Python.Python.3.12，两条都是用户级、且由用户在自己终端里点头执行。"},
      {"docker",
       "它不是一份可解压的 zip，而是一个守护进程（dockerd / colima VM / Docker Desktop）—— 所以不进受管清单，档位是 "
       "ENV_REQUIRES_SYSTEM_CHANGE（要 sysops）。",
       "批了 exec + web + sysops 之后执行体会真的去装（2026-09-05 用户裁定，三个平台一样）：macOS 上 brew install docker "
       "colima && colima start；Linux 上用发行版自己的 docker 包（Alpine：apk add docker）并起服务；Windows 上 winget install "
       "-e --id Docker.DockerDesktop（提权走系统自己的弹窗）并启动 Docker Desktop；只有 docker info 真的通了才算装好。"},
      {"android_sdk",
       "SDK 本身要靠 sdkmanager 交互式接受多份 license，且体量按需增长（每个 API level 一份）—— 一份固定 URL + 固定 SHA 表达不了它。",
       "brew install --cask android-commandlinetools / Android Studio；装完之后 ToolchainSearchDirs 会把 platform-tools "
       "前置进子进程 PATH。"},
      {"xcode", "只能从 Apple 取，且 xcode-select --install 会弹 GUI 并写 /Library。", "用户自己装 Xcode / Command Line Tools。"},
  };
}

}  // namespace

// Returning by value copies the shared manifest, so a caller may change what it gets without
// affecting the others.
ToolchainManifest BuiltinToolchainManifest() { return SharedBuiltinToolchainManifest(); }

// The function-local static is built by the first caller, and C++ makes concurrent first callers
// wait for it. After that the manifest is const, so threads can read it through the reference
// without a lock.
const ToolchainManifest& SharedBuiltinToolchainManifest() {
  static const ToolchainManifest built = [] {
    ToolchainManifest m;
    m.SchemaVersion = 1;
    m.Source = "builtin";
    m.Releases = BuiltinReleases();
    // Sorting frees the order of the result from the order of the table: node, go, java, gradle
    // becomes go, gradle, java, node.
    std::sort(m.Releases.begin(), m.Releases.end(),
              [](const ToolchainRelease& a, const ToolchainRelease& b) { return a.Tool < b.Tool; });
    m.Unmanaged = BuiltinUnmanaged();
    return m;
  }();
  return built;
}

}  // namespace provision
