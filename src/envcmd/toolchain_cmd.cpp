/*
 * Lists the managed toolchains, prints their manifest and installs one of them from the command
 * line. RunToolchain picks the subcommand, and list, manifest and install get their manifest from
 * ToolchainSource, which tries the gateway and otherwise returns the built-in manifest with a
 * label saying why. List and manifest show whichever copy was chosen; install takes address,
 * version and pin from the built-in copy and uses the gateway's to warn of differences or explain
 * an unmanaged tool. The platform, probe, manifest request and download clients arrive through
 * ToolchainServices, which DefaultToolchainServices fills for the program.
 */
#include "envcmd/toolchain_cmd.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/atomic_file.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/quote.h"
#include "front/config.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "provision/probe.h"
#include "provision/toolchain_roots.h"
#include "provision/vendor_pin.h"
#include "vocab/text_util.h"

namespace envcmd {
namespace {

namespace fs = std::filesystem;
using provision::ToolchainManifest;

// 4 << 20 is 4,194,304 bytes; the manifest GET passes it as its max_body.
constexpr std::size_t kManifestCap = 4u << 20;

// The subcommands named here are dispatched in RunToolchain, so the two change together. The alias
// status is accepted there but not listed here.
std::string TcUsage() {
  return front::ProgName() +
         " toolchain —— MarrowBay 受管工具链\n"
         "\n"
         "  list [--json]            这台机器上每条受管工具链装到哪一步了\n"
         "  manifest [--json]        清单原样（有哪些、什么版本、从哪儿取、指纹）\n"
         "  install <tool> [--json]  按清单装一条（下载 → 校 SHA-256 → 解压进自管根）\n"
         "\n"
         "清单在服务端（GET /api/toolchains，随 backend 同一个镜像出）；\n"
         "连不上时用编译进二进制的那一份，输出里的 source 会写 builtin。\n"
         "\n"
         "落地位置固定为 ~/.marrowbay/toolchains/<tool>/bin（Windows 是\n"
         "%USERPROFILE%\\.marrowbay\\toolchains\\<tool>\\bin），唯一真源在\n"
         "zovadu1/toolchain_root。全程用户级：不用 sudo，不写系统目录，\n"
         "不改你的 shell profile；整目录删掉就回滚。\n";
}

// Matches a whole word at any position, so "--json" counts after the tool name too, while
// "--json=1" does not.
bool TcHasFlag(const std::vector<std::string>& words, std::string_view flag) {
  for (const auto& w : words) {
    if (w == flag) return true;
  }
  return false;
}

std::string YesNo(bool b) { return b ? "是" : "否"; }
std::string OrDash(const std::string& s) { return s.empty() ? "—" : s; }

// With root "/r" and tool "go" this gives "/r/go/bin"; an empty root leaves the choice to the
// default managed location.
std::string BinDirFor(const ToolchainServices& s, const std::string& tool) {
  if (s.root.empty()) return provision::ManagedToolchainBin(tool);
  return (fs::path(s.root) / tool / "bin").string();
}

// A missing or unreadable folder sets ec and an empty one yields the end iterator at once, so both
// count as not installed. A subfolder is enough for true, unlike in FirstProgram.
bool ListsAnEntry(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// DefaultToolchainServices leaves builtin null, so the program uses the compiled-in manifest; a
// test can put its own in place.
ToolchainManifest BuiltinOf(const ToolchainServices& s) {
  return s.builtin ? s.builtin() : provision::BuiltinToolchainManifest();
}

// The address the gateway's manifest is read from, or the reason it is not.
struct ManifestAddress {
  // One of the two is filled: an empty url means no request may be made, and why is then the label
  // the user sees.
  std::string url, why;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Reads id by position as address, workspace, token, device. A shorter vector, even an empty one,
// is allowed: absent places read as "". The scheme check is case-sensitive and runs before the
// credential check, so a plain http address is reported as such even when the token is absent too.
ManifestAddress GatewayManifestAddress(const std::vector<std::string>& id) {
  const std::string api(vocab::text::TrimSpace(id.size() > 0 ? id[0] : ""));
  const std::string ws = id.size() > 1 ? id[1] : "";
  const std::string token = id.size() > 2 ? id[2] : "";
  const std::string device = id.size() > 3 ? id[3] : "";
  ManifestAddress a;
  if (api.empty()) {
    a.why = "内置（未配置服务端地址）";
    return a;
  }
  // The manifest decides which bytes land on every child's PATH: it is read
  // only over https, from the configured gateway, with the workspace's
  // credentials.
  if (api.rfind("https://", 0) != 0) {
    a.why = "内置（服务端地址不是 https —— 工具链清单不从明文连接取）";
    return a;
  }
  if (vocab::text::TrimSpace(ws).empty() || vocab::text::TrimSpace(token).empty()) {
    a.why = "内置（本机没有工作区凭据 —— 服务端清单只带凭据取）";
    return a;
  }
  std::string base = api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  a.url = base + "/api/toolchains";
  a.headers = {{"Authorization", "Bearer " + token}};
  // The device is optional: without one the request still goes out, just without this header.
  if (!device.empty()) a.headers.push_back({"X-Device-Id", device});
  return a;
}

// Empty version, bin_dir, host_path and why are left out instead of written as "", so a reader of
// the JSON must test for the key. The other five fields are present in each row.
base::Json RowJson(const std::string& tool, bool managed, const std::string& version, bool platformOK,
                   const std::string& binDir, bool installed, const provision::EnvStatus& st, const std::string& why) {
  base::Json r = base::Json::object();
  r["tool"] = tool;
  r["managed"] = managed;
  if (!version.empty()) r["version"] = version;
  r["platform_supported"] = platformOK;
  if (!binDir.empty()) r["bin_dir"] = binDir;
  r["installed"] = installed;
  r["host_state"] = st.State;
  if (!st.BinaryPath.empty()) r["host_path"] = st.BinaryPath;
  if (!why.empty()) r["why"] = why;
  return r;
}

// Builds the JSON rows and the text table in the same pass and picks one at the end, so both forms
// come from the same probe results. s.probe is called without a null check and must be set.
base::Error ToolchainList(const std::vector<std::string>& words, front::Io& io, const ToolchainServices& s) {
  const bool json = TcHasFlag(words, "--json");
  ManifestChoice m = ToolchainSource(s);
  base::Json rows = base::Json::array();
  std::ostringstream table;
  table << "TOOL\t受管\t版本\t本平台有包\t自管根已装\t本机状态\t说明\n";
  // Remembers the released tools so that one which also appears under Unmanaged keeps its managed
  // row and gets no second one.
  std::vector<std::string> released;
  for (const auto& rel : m.manifest.Releases) {
    released.push_back(rel.Tool);
    const bool ok = m.manifest.ArtifactFor(rel.Tool, s.os, s.arch).has_value();
    std::string why = ok ? "" : "清单里没有 " + s.os + "/" + s.arch + " 的包 —— 这台机器上这一条只能靠包管理器";
    const std::string bin = BinDirFor(s, rel.Tool);
    // This looks at the managed root alone, while the probe below reports on the host, so a row
    // can say not installed and still show a host path.
    const bool installed = !bin.empty() && ListsAnEntry(bin);
    provision::EnvStatus st = s.probe(rel.Tool);
    rows.push_back(RowJson(rel.Tool, true, rel.Version, ok, bin, installed, st, why));
    table << rel.Tool << "\t是\t" << OrDash(rel.Version) << "\t" << YesNo(ok) << "\t" << YesNo(installed) << "\t"
          << st.State << "\t" << OrDash(why) << "\n";
  }
  for (const auto& u : m.manifest.Unmanaged) {
    if (std::find(released.begin(), released.end(), u.Tool) != released.end()) continue;
    provision::EnvStatus st = s.probe(u.Tool);
    const std::string why = u.Why + "  下一步：" + u.Fallback;
    rows.push_back(RowJson(u.Tool, false, "", false, "", false, st, why));
    // Four dashes fill the managed, version, package and installed columns; with tool, state and
    // reason that makes the seven columns of the header.
    table << u.Tool << "\t—\t—\t—\t—\t" << st.State << "\t" << why << "\n";
  }
  if (json) {
    base::Json doc = base::Json::object();
    doc["source"] = m.label;
    doc["platform"] = s.os + "/" + s.arch;
    doc["toolchains"] = rows;
    io.out << base::WriteJsonIndentLine(doc);
    return {};
  }
  io.out << "清单来源：" << m.label << "\n本机：" << s.os << "/" << s.arch << "\n\n";
  front::CjkTabWriter tw(io.out, 2);
  tw << table.str();
  return tw.Flush();
}

base::Error ToolchainManifestCmd(const std::vector<std::string>& words, front::Io& io, const ToolchainServices& s) {
  ManifestChoice m = ToolchainSource(s);
  if (TcHasFlag(words, "--json")) {
    base::Json whole = provision::ToolchainManifestToJson(m.manifest);
    base::Json doc = base::Json::object();
    doc["source"] = m.label;
    // The manifest's own "source" key is skipped, otherwise it would overwrite the label set
    // above, which tells where this copy came from.
    for (auto it = whole.begin(); it != whole.end(); ++it) {
      if (it.key() != "source") doc[it.key()] = it.value();
    }
    io.out << base::WriteJsonIndentLine(doc);
    return {};
  }
  io.out << "清单来源：" << m.label << "（schema v" << m.manifest.SchemaVersion << "）\n\n";
  front::CjkTabWriter tw(io.out, 2);
  tw << "TOOL\t版本\t平台\tSHA-256\tURL\n";
  for (const auto& rel : m.manifest.Releases) {
    for (const auto& a : rel.Artifacts) {
      // An empty GOARCH prints as "*", and the pin is cut to its first 12 characters to keep the
      // column narrow; the JSON form goes through ToolchainManifestToJson instead.
      tw << rel.Tool << "\t" << rel.Version << "\t" << a.GOOS << "/" << (a.GOARCH.empty() ? "*" : a.GOARCH) << "\t"
         << a.SHA256.substr(0, 12) << "…\t" << a.URL << "\n";
    }
  }
  // The table has to leave the writer here, because the lines below go straight to io.out and must
  // follow it.
  if (auto e = tw.Flush()) return e;
  io.out << "\n不受管（这是结论，不是遗漏）：\n";
  for (const auto& u : m.manifest.Unmanaged) {
    io.out << "  · " << u.Tool << " —— " << u.Why << "\n    下一步：" << u.Fallback << "\n";
  }
  return {};
}

// Divides by 1,048,576 and keeps one decimal: 1,572,864 bytes give "1.5", and a file of a few
// hundred bytes gives "0.0".
std::string MegaBytes(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// The first entry of the bin folder, in name order, that is not a folder.
std::string FirstProgram(const std::string& bin) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // names gathered so far are used. If is_directory itself fails, it returns false and the entry
  // is kept.
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) names.push_back(it->path().filename().string());
  }
  if (names.empty()) return {};
  // Directory order is unspecified, so sorting makes the answer repeatable: with "gofmt" and "go"
  // present, "go" is returned.
  std::sort(names.begin(), names.end());
  return (fs::path(bin) / names.front()).string();
}

// The artifact to install: the built-in one. A gateway manifest never
// supplies the address or the pin; when it disagrees with the built-in one
// the user is told and the built-in one is used.
base::Result<std::pair<provision::ToolchainRelease, provision::ToolchainArtifact>> PickArtifact(
    const ManifestChoice& m, const std::string& tool, const ToolchainServices& s, front::Io& io) {
  ToolchainManifest builtin = BuiltinOf(s);
  auto mine = builtin.ArtifactFor(tool, s.os, s.arch);
  auto theirs = m.manifest.ArtifactFor(tool, s.os, s.arch);
  // Without a built-in artifact for this platform the install is refused, even if the gateway
  // lists one. The reason is looked up in the chosen manifest first, then in the built-in one.
  if (!mine) {
    auto u = m.manifest.UnmanagedReason(tool);
    if (!u) u = builtin.UnmanagedReason(tool);
    if (u) return base::Error::New(tool + " 不在受管清单里：" + u->Why + "\n下一步：" + u->Fallback);
    return base::Error::New("清单（" + m.label + "）里没有 " + tool + " 在 " + s.os + "/" + s.arch +
                            " 上的包 —— 不编一个路径去装");
  }
  if (m.fromGateway && theirs) {
    const bool sameURL = theirs->second.URL == mine->second.URL;
    // An unfilled built-in pin gives nothing to compare with, so it does not count as a mismatch;
    // address and version are still compared.
    const bool samePin = theirs->second.SHA256 == mine->second.SHA256 || provision::PinUnfilled(mine->second.SHA256);
    if (!sameURL || !samePin || theirs->first.Version != mine->first.Version) {
      io.out << "  ⚠️ 服务端清单里的 " << tool << "（" << theirs->first.Version << " · " << theirs->second.URL
             << "）与内置清单对不上 —— 按内置清单装\n";
    }
  }
  return *mine;
}

base::Error ToolchainInstall(const std::vector<std::string>& words, front::Io& io, const ToolchainServices& s) {
  std::string tool;
  // The first word without a leading dash is the tool, so "--json go" and "go --json" both select
  // go.
  for (const auto& w : words) {
    if (w.rfind("-", 0) == 0) continue;
    tool = w;
    break;
  }
  if (tool.empty()) {
    return base::Error::New("toolchain install: 要装哪一条？（" + front::ProgName() + " toolchain list 看清单）");
  }
  ManifestChoice m = ToolchainSource(s);
  auto picked = PickArtifact(m, tool, s, io);
  if (!picked.ok()) return picked.error();
  // These names refer into picked, which has to stay alive and unchanged until the install is
  // done.
  const auto& [release, artifact] = *picked;
  const std::string bin = BinDirFor(s, tool);
  // Printed and flushed before the download starts, so the user can see the target, address and
  // expected pin while waiting.
  io.out << "清单来源：" << m.label << "\n"
         << tool << " " << release.Version << " → " << bin << "\n  取：" << artifact.URL
         << "\n  期望 SHA-256：" << (provision::PinUnfilled(artifact.SHA256) ? "厂商公布的那一个（内置指纹未填）" : artifact.SHA256)
         << "\n"
         << std::flush;
  platform::CancelToken ctx;
  // A supplied fetcher wins. Without one, a progress callback leads to a fetcher made for this
  // install that reports to it.
  provision::ArtifactFetcher archives = s.archives;
  if (!archives && s.progress) {
    provision::FetchPolicy p;
    p.progress = s.progress;
    archives = provision::MakeHttpArtifactFetcher(p);
  }
  auto [res, err] = provision::InstallPinnedToolchain(ctx, s.root, archives, s.sums, release, artifact);
  // Ends the progress line before the error check, so after a failure that had counted bytes the
  // message still starts on a fresh line. With no bytes counted there is no line to end.
  if (s.progress && res.Bytes > 0) s.progress(-1, 0);
  if (err) return err;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(res.Elapsed);
  io.out << "✓ " << res.Tool << " " << res.Version << " 已就位：" << res.BinDir << "（" << MegaBytes(res.Bytes) << " MB，"
         << base::FormatDuration(ms) << "）\n";
  const std::string program = FirstProgram(res.BinDir);
  // The installer reporting success is not enough: a bin folder without a single file is still an
  // error for the user.
  if (program.empty()) {
    return base::Error::New("装完了但 " + res.BinDir +
                            " 里一个可执行文件都没有 —— 装的那一头与找的那一头对不上，这正是 W-11「装了 Go，任务里 go "
                            "叫不出来」的样子");
  }
  io.out << "  自管那份：" << program << "\n";
  provision::EnvStatus st = s.probe(tool);
  // A probed path outside the new bin folder, such as /usr/local/go/bin/go, means this process's
  // PATH finds another copy. That is explained and counts as success, without looking at
  // Satisfied. An empty path skips this branch and is judged by Satisfied below.
  if (!st.BinaryPath.empty() && st.BinaryPath.rfind(res.BinDir, 0) != 0) {
    io.out << "  本机现状：" << st.State << " " << st.Version << " " << st.BinaryPath << "\n"
           << "  ↑ 这是**本进程 PATH 上**那一份，不是刚装的这份。\n    Runtime 子进程走的是 "
              "ToolchainSearchDirs（自管根前置），拿到的会是 "
           << program << "\n";
    return {};
  }
  io.out << "  probe 复核：" << st.State << " " << st.Version << " " << st.BinaryPath << "\n";
  // The error concerns the check alone; the installed files are not removed here.
  if (!st.Satisfied) return base::Error::New("装完了但 probe 说还是不满足（" + st.Why + "）");
  return {};
}

}  // namespace

// Fills four fixed places, first from the config file and then from the environment. A file that
// cannot be read or parsed, or a value that is not a string, leaves its place empty instead of
// failing.
std::vector<std::string> GatewayIdentity(const front::TakenEnv& taken) {
  std::vector<std::string> id(4);
  if (auto text = platform::ReadStateFile(front::ConfigPath()); text.ok()) {
    if (auto doc = base::ParseJson(*text); doc.ok() && doc->is_object()) {
      // The order here, in vars below and in GatewayManifestAddress must agree, since the values
      // are matched by index alone.
      const char* keys[] = {"api", "workspace", "token", "device"};
      for (int i = 0; i < 4; ++i) {
        auto it = doc->find(keys[i]);
        if (it != doc->end() && it->is_string()) id[static_cast<std::size_t>(i)] = it->get<std::string>();
      }
    }
  }
  // The environment over the file, as for every other command; the token
  // and its like were taken out of the environment at start.
  const char* vars[] = {"MARROWBAY_API", "MARROWBAY_WS", "MARROWBAY_TOKEN", "MARROWBAY_DEVICE"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string v;
    // The taken values are searched first because the process environment no longer holds them;
    // getenv serves the names not found there.
    if (auto it = taken.find(std::string_view(vars[i])); it != taken.end()) {
      v = it->second;
    } else if (const char* e = std::getenv(vars[i])) {
      v = e;
    }
    // A blank variable does not hide the file's value, and " ws1 " is stored as "ws1".
    if (!vocab::text::TrimSpace(v).empty()) id[i] = std::string(vocab::text::TrimSpace(v));
  }
  return id;
}

// Each check that fails returns the built-in manifest with its own label, so list and manifest
// keep working offline and the output still says what went wrong.
ManifestChoice ToolchainSource(const ToolchainServices& s) {
  auto Builtin = [&s](std::string label) { return ManifestChoice{BuiltinOf(s), std::move(label), false}; };
  ManifestAddress a = GatewayManifestAddress(s.gatewayIdentity ? s.gatewayIdentity() : std::vector<std::string>{});
  if (a.url.empty()) return Builtin(a.why);
  if (!s.get) return Builtin("内置（服务端取不到：这个构建没有 HTTP 客户端）");
  auto resp = s.get(a.url, a.headers);
  if (!resp.ok()) return Builtin("内置（服务端取不到：" + resp.error().message() + "）");
  if (resp->status != 200) return Builtin("内置（服务端回 HTTP " + std::to_string(resp->status) + "）");
  auto m = provision::ParseToolchainManifest(resp->body);
  if (!m.ok()) return Builtin("内置（服务端清单解不开：" + m.error().message() + "）");
  // Parsing alone is not enough: a body with schema_version 2 can parse and is turned down here.
  if (auto e = m->Validate()) return Builtin("内置（服务端清单不合法：" + e.message() + "）");
  return {std::move(*m), "服务端 " + a.url, true};
}

base::Error RunToolchain(const std::vector<std::string>& words, front::Io& io, const ToolchainServices& s) {
  // Without a subcommand word the command lists. A leading flag stays in rest, so "--json" alone
  // becomes a list in JSON, while "install go" leaves just "go" in rest.
  std::string sub = "list";
  std::vector<std::string> rest = words;
  if (!words.empty() && words[0].rfind("-", 0) != 0) {
    sub = words[0];
    rest.assign(words.begin() + 1, words.end());
  } else if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    sub = "help";
  }
  if (sub == "list" || sub == "status") return ToolchainList(rest, io, s);
  if (sub == "manifest") return ToolchainManifestCmd(rest, io, s);
  if (sub == "install") return ToolchainInstall(rest, io, s);
  if (sub == "help" || sub == "-h" || sub == "--help") {
    io.out << TcUsage();
    return {};
  }
  return base::Error::New("toolchain: 未知子命令 " + base::Quote(sub) + "（可用：list / manifest / install）");
}

// Leaves root and builtin unset, which selects the default managed root and the compiled-in
// manifest. The result keeps a pointer to io.err on a terminal, so that stream must outlive it.
ToolchainServices DefaultToolchainServices(front::Io& io, const front::TakenEnv& taken,
                                           const provision::ArtifactFetcher& archives,
                                           const provision::ArtifactFetcher& sums) {
  ToolchainServices s;
  s.sums = sums;
  s.os = std::string(platform::HostOsWord());
  s.arch = std::string(platform::HostArchWord());
  // Captures taken by value, since the lambda can run after the caller's object is gone.
  s.gatewayIdentity = [taken] { return GatewayIdentity(taken); };
  s.get = [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
    // Built on the first request and shared by later ones, including those made through copies of
    // these services.
    static gateway::Transport transport;
    gateway::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = headers;
    // Limits the wait for the gateway to 8 seconds; a request error becomes the built-in fallback
    // in ToolchainSource.
    req.timeout = std::chrono::seconds(8);
    req.max_body = kManifestCap;
    return transport.Send(req, false);
  };
  s.probe = [](std::string_view tool) { return provision::ProbeEnv(tool); };
  // Progress goes to standard error, and just when that is a terminal, so redirected logs do not
  // collect carriage returns and standard output keeps the results alone.
  if (platform::StreamIsTerminal(platform::StdStream::kErr)) {
    std::ostream* err = &io.err;
    s.progress = [err](int64_t got, int64_t total) {
      // ToolchainInstall sends this mark as progress(-1, 0).
      if (got < 0) {  // the download is over
        *err << "\n" << std::flush;
        return;
      }
      char buf[96];
      // Without an announced total just the amount so far is shown. For 5,242,880 of 10,485,760
      // bytes the text is "5.0 / 10.0 MB", and the leading carriage return overwrites the previous
      // one.
      if (total > 0) {
        std::snprintf(buf, sizeof buf, "\r  下载 %.1f / %.1f MB", got / 1048576.0, total / 1048576.0);
      } else {
        std::snprintf(buf, sizeof buf, "\r  下载 %.1f MB", got / 1048576.0);
      }
      *err << buf << std::flush;
    };
  } else {
    s.archives = archives;  // on a terminal, a fetcher that shows its progress is made per download
  }
  return s;
}

}  // namespace envcmd
