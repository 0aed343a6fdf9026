/*
 * Finds the SHA-256 an archive has to match and hands it to the managed install. A filled pin is
 * used as given; otherwise the sum recorded under the root is tried, and after that the vendor's
 * list is fetched into memory and searched for the archive's file name. A sum taken from the list
 * is written to the record once the downloaded archive has matched it, so later installs of that
 * address no longer ask the vendor. When no source gives a usable sum, the install is not started.
 */
#include "provision/vendor_pin.h"

#include <filesystem>
#include <sstream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/quote.h"
#include "provision/toolchain_roots.h"

namespace provision {
namespace {

// 32 MiB, or 33554432 bytes, held in memory at once.
constexpr std::size_t kSumListCap = 32u << 20;  // Go's full download list is a few MiB

// Takes the place of an empty fetcher, so that resolving ends in an ordinary error; calling an
// empty std::function would throw.
base::Error NoSumListFetcher(const platform::CancelToken&, const std::string&, FetchSink&) {
  return base::Error::New("这个二进制没有注入取校验和清单的实现");
}

// Accepts one spelling of a sum, since sums are later compared as plain text. Upper-case digits, a
// short sum and an empty string are refused.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file name an archive address ends in.
std::string ArchiveFileName(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

// "https://host[:port]" of an address.
std::string ArchiveOrigin(const std::string& url) {
  const std::size_t slash = url.find('/', std::string("https://").size());
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Collects a small answer whole.
class StringSink : public FetchSink {
 public:
  base::Error Begin(int64_t announced) override {
    // The announced size allows an early refusal, but it is only a claim, so Write counts the real
    // bytes too.
    if (announced > static_cast<int64_t>(kSumListCap)) return base::Error::New("校验和清单大得不像话");
    return {};
  }
  base::Error Write(std::string_view b) override {
    // Checked before appending, so the body never grows past the cap.
    if (body.size() + b.size() > kSumListCap) return base::Error::New("校验和清单大得不像话");
    body.append(b);
    return {};
  }
  std::string body;
};

// "<sum>  <name>" lines (a "*" before the name marks binary mode).
std::string SumFromLines(std::string_view list, const std::string& name, bool nameOptional) {
  std::istringstream in{std::string(list)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string sum, file;
    // Reading by words also drops the carriage return of a CRLF line. On a blank line both strings
    // stay empty and the sum check skips it.
    words >> sum >> file;
    if (!file.empty() && file[0] == '*') file.erase(0, 1);
    if (!IsLowerHex64(sum)) continue;
    // A bare sum counts only where the vendor's file covers a single archive. A line that names
    // some other file is passed over even then.
    if (file == name || (file.empty() && nameOptional)) return sum;
  }
  return {};
}

std::string SumFromGoList(std::string_view list, const std::string& name) {
  auto doc = base::ParseJson(list);
  if (!doc.ok() || !doc->is_array()) return {};
  for (const auto& release : *doc) {
    if (!release.is_object() || !release.contains("files") || !release["files"].is_array()) continue;
    for (const auto& f : release["files"]) {
      if (f.is_object() && f.value("filename", "") == name) {
        std::string sum = f.value("sha256", "");
        // The first entry with this file name decides: if its sum is malformed the answer is
        // empty, and later releases are not searched.
        return IsLowerHex64(sum) ? sum : std::string();
      }
    }
  }
  return {};
}

std::string SumRecordPath(const std::string& root) { return (std::filesystem::path(root) / ".vendor-sums.json").string(); }

// A record that is missing, unreadable or not a JSON object reads as an empty object, so callers
// can search it without further checks.
base::Json ReadSumRecord(const std::string& root) {
  auto text = platform::ReadStateFile(SumRecordPath(root));
  if (!text.ok()) return base::Json::object();
  auto doc = base::ParseJson(*text);
  return doc.ok() && doc->is_object() ? *doc : base::Json::object();
}

// The tool's bin folder under the root lists at least one entry.
bool ToolBinListed(const std::string& root, const std::string& tool) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(root) / tool / "bin", ec);
  // On an error, such as a missing folder, ec is set; an existing but empty folder gives the end
  // iterator. Both count as not installed.
  return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

bool PinUnfilled(std::string_view sha256) { return sha256 == std::string(64, '0'); }

base::Result<std::string> VendorSumListURL(const std::string& tool, const std::string& url) {
  // Checked before the tool name, as the list addresses below are built from this one and inherit
  // its scheme.
  if (url.rfind("https://", 0) != 0) return base::Error::New("校验和清单只从 https 取：" + url);
  // Keeps everything up to the last slash: ".../v22.15.0/node-v22.15.0-linux-x64.tar.gz" becomes
  // ".../v22.15.0/SHASUMS256.txt".
  if (tool == "node") return url.substr(0, url.rfind('/') + 1) + "SHASUMS256.txt";
  if (tool == "go") return ArchiveOrigin(url) + "/dl/?mode=json&include=all";
  if (tool == "java") return url + ".sha256.txt";
  if (tool == "gradle") return url + ".sha256";
  return base::Error::New(tool + " 没有厂商公布的校验和来源 —— 内置指纹没填就不装", "no_vendor_sum");
}

base::Result<std::string> SumFromVendorList(const std::string& tool, const std::string& url, std::string_view list) {
  const std::string name = ArchiveFileName(url);
  std::string sum;
  if (tool == "go") sum = SumFromGoList(list, name);
  else sum = SumFromLines(list, name, tool == "gradle" || tool == "java");
  if (sum.empty()) {
    return base::Error::New("厂商的校验和清单里找不到 " + base::Quote(name) + " —— 没有指纹就不许安装", "no_vendor_sum");
  }
  return sum;
}

std::string RecordedVendorSum(const std::string& root, const std::string& url) {
  base::Json rec = ReadSumRecord(root);
  auto it = rec.find(url);
  if (it == rec.end() || !it->is_string()) return {};
  std::string sum = it->get<std::string>();
  // An entry that is not a well-formed sum counts as absent, which sends ResolveArtifactPin on to
  // the vendor's list.
  return IsLowerHex64(sum) ? sum : std::string();
}

base::Error RecordVendorSum(const std::string& root, const std::string& url, const std::string& sha256) {
  // The whole record is read, changed and written back, so the sums of other archives survive. An
  // existing sum for the same address is replaced.
  base::Json rec = ReadSumRecord(root);
  rec[url] = sha256;
  return platform::WriteFileAtomic(SumRecordPath(root), base::WriteJsonIndentLine(rec), 0644);
}

base::Result<ResolvedPin> ResolveArtifactPin(const platform::CancelToken& ctx, const std::string& root,
                                             const ArtifactFetcher& sums, const ToolchainRelease& release,
                                             const ToolchainArtifact& artifact) {
  ResolvedPin out{artifact, "builtin"};
  if (!PinUnfilled(artifact.SHA256)) return out;
  // Asked before the vendor, so a list that changes later cannot alter what this address has to
  // match.
  if (std::string recorded = RecordedVendorSum(root, artifact.URL); !recorded.empty()) {
    out.artifact.SHA256 = recorded;
    out.source = "recorded";
    return out;
  }
  auto listURL = VendorSumListURL(release.Tool, artifact.URL);
  if (!listURL.ok()) return listURL.error();
  StringSink sink;
  const ArtifactFetcher fetch = sums ? sums : ArtifactFetcher(NoSumListFetcher);
  if (auto e = fetch(ctx, *listURL, sink)) {
    return base::Error::New("取厂商的校验和清单 " + *listURL + " 失败: " + e.message(), "no_vendor_sum");
  }
  auto sum = SumFromVendorList(release.Tool, artifact.URL, sink.body);
  if (!sum.ok()) return sum.error();
  out.artifact.SHA256 = *sum;
  out.source = *listURL;
  return out;
}

std::pair<ManagedInstallResult, base::Error> InstallPinnedToolchain(
    const platform::CancelToken& ctx, const std::string& rootIn, const ArtifactFetcher& archives,
    const ArtifactFetcher& sums, const ToolchainRelease& release, const ToolchainArtifact& artifact,
    const ManagedInstallLimits& limits) {
  // Settled once here, so that the lookup, the install and the record all use the same folder.
  const std::string root = rootIn.empty() ? ManagedToolchainsRoot() : rootIn;
  ManagedInstallResult res;
  res.Tool = release.Tool;
  res.Version = release.Version;
  // Comes before resolving the pin, so a malformed artifact costs no request for a sum list.
  if (auto e = artifact.Validate(release.Tool)) return {res, e};
  // An installed copy is reported without any download, as the install
  // itself would.
  auto pin = PinUnfilled(artifact.SHA256) && !root.empty() && !ToolBinListed(root, release.Tool)
                 ? ResolveArtifactPin(ctx, root, sums, release, artifact)
                 : base::Result<ResolvedPin>(ResolvedPin{artifact, "builtin"});
  if (!pin.ok()) return {res, pin.error()};
  auto [done, err] = InstallManagedToolchain(ctx, root, archives, release, pin->artifact, limits);
  // A result without bytes proves nothing about an archive, so it must not lead to a record.
  const bool matched = done.Bytes > 0 && done.SHA256 == pin->artifact.SHA256;
  if (matched && pin->source != "builtin" && pin->source != "recorded" && !root.empty()) {
    // The sum is recorded even if a later install step failed, because the archive itself matched.
    // In that case the install's error is kept and a failure to write the record goes unreported;
    // after a good install that failure is returned together with the finished result.
    if (auto e = RecordVendorSum(root, artifact.URL, done.SHA256); e && !err) {
      err = e.Wrap("记下厂商校验和失败");
    }
  }
  return {done, err};
}

}  // namespace provision
