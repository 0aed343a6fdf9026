/*
 * Builds share links and turns a pasted one into the saved workspace configuration. A link carries
 * the workspace id in its query and the access token in its fragment. Parsing first strips the
 * line breaks a terminal copy may add, then cuts the text from the back: fragment, query, and last
 * scheme and host. The set-up function writes only after the whole link has been accepted: it
 * merges in settings of the previous configuration, archives that one, and then replaces it.
 */
#include "workspaces/share_link.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/quote.h"
#include "base/text.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "vocab/path_id.h"
#include "workspaces/archive.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Stands in when a link names no scheme or no host, such as one that starts at "/?ws=".
constexpr std::string_view kDefaultOrigin = "http://localhost:18091";
// Longer than any link we write by far; a longer paste is not a share link.
constexpr std::size_t kMaxLinkBytes = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Unescape relies on a negative value to tell a bad digit from the digit 0.
  return -1;
}

// Percent-decoding; "+" is a blank in query components. False on a malformed
// escape.
bool Unescape(std::string_view s, bool plus_is_blank, std::string* out) {
  // On failure the output keeps the part decoded so far, so callers must drop it.
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" fails, while "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The first value of `key` in a query string. Pairs that do not parse are
// skipped unless `strict`, where any such pair makes the whole text fail.
bool QueryValue(std::string_view q, std::string_view key, bool strict, std::string* value, bool* found) {
  *found = false;
  // The last pair ends at q.size(), which moves i one past it and stops the loop. With "a=1&b=2" i
  // goes 0, 4, 8. An empty query makes one pass over an empty pair.
  std::size_t i = 0;
  while (i <= q.size()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (strict) return false;
      continue;
    }
    // A pair without "=" is a key with an empty value; substr with npos then takes the whole pair
    // as the key.
    std::size_t eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), true, &k) ||
        !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, &v)) {
      if (strict) return false;
      continue;
    }
    // The scan goes on after a match, because in strict mode a later bad pair still fails the
    // text. Value and found may then be set already, so the caller must go by the return value.
    if (k == key && !*found) {
      *found = true;
      *value = v;
    }
  }
  return true;
}

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool HostChar(char c) {
  // Colon and brackets admit a port and an IPv6 literal such as [::1]:8080.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

// A token goes into a header and a file: printable ASCII without blanks.
bool SafeToken(std::string_view t) {
  // An empty token passes here; ParseShareLink rejects that case before it calls this.
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string AbsoluteFolder(std::string_view folder) {
  // A blank folder stays blank and does not turn into the current directory.
  if (folder.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(folder)), ec);
  if (ec) return std::string(folder);
  // Normalised as text only, without resolving links: "/tmp/x/../app/" becomes "/tmp/app". The
  // slash loop below stops at one character so that "/" survives.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Head(std::string_view s, std::size_t n) {
  // Whole characters: never cut a UTF-8 sequence.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length: 0xE5 >> 4 is 14, so that character takes 3 bytes. A byte
    // that starts no sequence counts as one character, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can push i past the size, hence the min.
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

std::string PairingLink(std::string_view api, std::string_view ws, std::string_view token, std::string_view device) {
  std::string base(api);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string link = base + "/?";
  if (!device.empty()) link += "device=" + gateway::QueryEscape(device) + "&";
  link += "ws=" + gateway::QueryEscape(ws);
  // The token goes behind "#" because browsers do not send the fragment to the server, which keeps
  // it out of request lines.
  link += "#t=" + gateway::QueryEscape(token);
  return link;
}

// Only tabs and line breaks are counted in `removed`; blanks trimmed from the ends are not, and
// blanks inside the text stay.
Stripped StripPasteLineBreaks(std::string_view text) {
  Stripped s;
  std::string kept;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      ++s.removed;
      continue;
    }
    kept.push_back(c);
  }
  s.text = std::string(base::Trim(kept));
  return s;
}

std::string PasteWrapNotice(std::string_view os, int indent, std::string_view link, std::string_view prog) {
  if (os != "windows") return {};
  constexpr int kWidth = 120;
  // Bytes serve as columns, which holds for an ASCII link. With an indent of 4, a link of 116
  // bytes fills exactly 120 columns and gets no notice, while 117 bytes does.
  int width = indent + static_cast<int>(link.size());
  if (width <= kWidth) return {};
  return "这条链接连缩进 " + std::to_string(width) + " 列，而 Windows 控制台只有 " + std::to_string(kWidth) +
         " 列宽 —— 鼠标框选复制会在第 " + std::to_string(kWidth) +
         " 列插一个回车（CR），粘到手机上是 「Unexpected char 0x0d ... in Authorization value」，屏幕上却看不出来。"
         "请扫上面的二维码，或用 " +
         std::string(prog) + " qr --json 取 link 字段。";
}

base::Result<ShareLink> ParseShareLink(std::string_view link) {
  ShareLink out;
  // Stripping comes before the control character check, so a wrapped paste is repaired while other
  // control characters are refused. The views taken below point into s.text.
  Stripped s = StripPasteLineBreaks(link);
  out.removed = s.removed;
  std::string_view t = s.text;
  if (t.size() > kMaxLinkBytes) {
    return base::Error::New("这不像一个链接：有 " + std::to_string(t.size()) + " 字节，分享链接不会这么长");
  }
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7F) return base::Error::New("这不像一个链接：里面有控制字符");
  }
  // scheme://host/path?query#fragment, each part optional.
  std::string_view rest = t, fragment, query;
  bool has_fragment = false;
  // The fragment is cut first, so a "?" inside it is not taken for the start of the query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string scheme, host;
  std::size_t k = 0;
  while (k < rest.size() && SchemeChar(rest[k], k == 0)) ++k;
  if (k > 0 && k < rest.size() && rest[k] == ':') {
    scheme = base::AsciiLower(rest.substr(0, k));
    rest = rest.substr(k + 1);
    if (scheme != "http" && scheme != "https") {
      return base::Error::New("这不像一个链接：只认 http:// 或 https:// 开头的分享链接，这条是 " +
                              base::Quote(scheme + ":"));
    }
    if (rest.substr(0, 2) == "//") {
      rest = rest.substr(2);
      std::string_view authority = rest.substr(0, rest.find('/'));
      // User information is dropped: "me@host:8080" leaves "host:8080" for the origin.
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
      for (char c : authority) {
        if (!HostChar(c)) return base::Error::New("这不像一个链接：网关地址 " + base::Quote(authority) + " 不是主机名");
      }
      host = std::string(authority);
    }
  } else if (!rest.empty() && rest[0] != '/' && rest.find(':') != std::string_view::npos) {
    return base::Error::New("这不像一个链接：" + base::Quote(rest.substr(0, rest.find(':') + 1)) + " 不是 http(s) 地址");
  }
  out.origin = !scheme.empty() && !host.empty() ? scheme + "://" + host : std::string(kDefaultOrigin);

  bool found = false;
  QueryValue(query, "ws", false, &out.ws, &found);
  std::string frag;
  if (has_fragment && !Unescape(fragment, false, &frag)) frag.clear();
  std::string_view fv = frag;
  // Accepts a doubled mark: "##t=abc" leaves "#t=abc" after the first cut.
  if (!fv.empty() && fv.front() == '#') fv.remove_prefix(1);
  std::string token;
  bool token_found = false;
  // Strict, unlike the query above: one malformed pair discards the token, and the link then fails
  // as having none.
  if (!QueryValue(fv, "t", true, &token, &token_found)) token_found = false;
  if (token_found) out.token = token;

  if (out.ws.empty()) return base::Error::New("链接里没有 ?ws=<工作区 uuid>");
  if (out.token.empty()) {
    return base::Error::New("链接里没有 #t=<访问令牌>。完整形态是 " + out.origin + "/?ws=" + out.ws +
                            "#t=<64 位令牌>；在手机端浏览器控制台执行 marrowbay.shareLink() 可以取到");
  }
  // The id also names the workspace's archive file, so it is checked before a caller can use it.
  if (auto err = vocab::CheckPathID("链接里的工作区 ID", out.ws)) return err;
  if (!SafeToken(out.token)) return base::Error::New("链接里的令牌含有空白、控制字符或非 ASCII 字符，不是网关发的令牌");
  return out;
}

base::Error InitFromShareLinkQuiet(std::string_view link, std::string_view folder, bool quiet, front::Io& io) {
  // Parsing comes before anything is read or written, so a refused link leaves the present
  // configuration untouched.
  auto parsed = ParseShareLink(link);
  if (!parsed.ok()) return parsed.error();
  if (parsed->removed > 0) {
    io.err << "⚠️  这条链接里夹着 " << parsed->removed << " 个换行/制表符（多半是从 Windows 终端里框选复制的，控制台在第 "
           << 120 << " 列折了行）。已按浏览器的做法剥掉后再解析。\n";
  }
  std::string dir = AbsoluteFolder(folder);
  Json cfg = Json::object();
  cfg["api"] = parsed->origin;
  cfg["workspace"] = parsed->ws;
  cfg["token"] = parsed->token;
  cfg["path"] = dir;
  cfg["device"] = front::CanonicalDeviceID();
  std::string cfg_path = front::ConfigPath();
  if (!cfg_path.empty()) {
    // The machine keeps its device id and Runtime settings across
    // workspaces; numeric settings of the executor are kept too.
    auto old = front::ReadIdentityFile(cfg_path);
    if (old.ok()) {
      for (const char* key : {"device", "runtime", "runtime_kind"}) {
        std::string v = Text(*old, key);
        // A blank old value must not replace the device id set above.
        if (!v.empty()) cfg[key] = v;
      }
      for (const char* key : {"watch_every", "watch_stall", "max_parallel"}) {
        auto it = old->find(key);
        // The JSON value is copied as it is, so integers and fractions keep their form; a setting
        // that is not a number is left behind.
        if (it != old->end() && it->is_number()) cfg[key] = *it;
      }
    }
  }
  if (cfg_path.empty()) return base::Error::New("拿不到 HOME 目录，无法写配置");
  // Must come before the write, which replaces the configuration being archived.
  ArchiveCurrentConfig(parsed->ws, io, front::ProgName());
  if (auto err = front::WriteIdentityFile(cfg_path, cfg)) return err;
  StampFixtureOrigin(io);
  io.out << "✓ 已写入 " << cfg_path << "\n";
  io.out << "  网关     " << parsed->origin << "\n";
  io.out << "  工作区   " << parsed->ws << "\n";
  // Enough of the token to recognise it, without showing it whole on the screen.
  io.out << "  令牌     " << Head(parsed->token, 8) << "…（已保存，权限 0600）\n";
  io.out << "  工作目录 " << dir << "\n";
  // Quiet leaves out only these next steps; the summary above is printed either way.
  if (!quiet) {
    std::string prog = front::ProgName();
    io.out << "\n接下来：" << prog << " run     （长驻，等手机上的命令）\n";
    io.out << "        " << prog << " status  （看这是哪个项目、Agent 恢复成什么样）\n";
  }
  return {};
}

}  // namespace workspaces
