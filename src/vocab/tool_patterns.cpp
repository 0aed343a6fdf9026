#include "vocab/tool_patterns.h"

#include <algorithm>
#include <set>

#include "vocab/credentials.h"
#include "vocab/ops_families.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

constexpr std::string_view kCredentialToolDenies[] = {
    "Bash(security find-:*)", "Bash(security dump-:*)", "Bash(security export:*)", "Bash(keychain:*)",
    "Bash(gpg --export-secret:*)", "Bash(openssl rsa -in:*)", "Bash(cast wallet:*)", "Bash(cast send:*)",
    "Bash(cast import:*)", "Bash(geth account:*)"};

constexpr std::string_view kDestructiveDenies[] = {
    "Bash(sudo:*)", "Bash(su:*)", "Bash(doas:*)", "Bash(visudo:*)", "Bash(spctl:*)", "Bash(mkfs:*)",
    "Bash(fdisk:*)", "Bash(dd:*)", "Bash(shred:*)", "Bash(umount:*)", "Bash(scutil --set:*)",
    "Bash(defaults write:*)", "Bash(rm:*)", "Bash(rmdir:*)", "Bash(unlink:*)", "Bash(docker volume rm:*)",
    "Bash(docker volume prune:*)", "Bash(docker system prune:*)", "Bash(docker image prune:*)",
    "Bash(docker container prune:*)", "Bash(docker network prune:*)", "Bash(docker builder prune:*)",
    "Bash(docker rm:*)", "Bash(docker rmi:*)", "Bash(docker network rm:*)", "Bash(docker swarm:*)",
    "Bash(docker compose down -v:*)", "Bash(docker compose down --volumes:*)",
    "Bash(docker-compose down -v:*)", "Bash(eb deploy:*)", "Bash(cap production:*)",
    "Bash(git push --force:*)", "Bash(git push -f:*)", "Bash(git reset --hard:*)", "Bash(git clean -f:*)",
    "Bash(git filter-branch:*)", "Bash(git filter-repo:*)", "Bash(git update-ref -d:*)",
    "Bash(security add-:*)", "Bash(security set-:*)", "Bash(security delete-:*)", "Bash(security import:*)",
    "Bash(security unlock-keychain:*)", "Bash(keytool -genkey:*)", "Bash(keytool -delete:*)",
    "Bash(keytool -importkeystore:*)", "Bash(gpg --import:*)", "Bash(ssh-keygen:*)", "Bash(ssh-add:*)"};
static_assert(std::size(kDestructiveDenies) == 49);

constexpr std::string_view kInterceptedHeads[] = {
    "sed", "gsed", "awk", "gawk", "mawk", "nawk", "nl", "jq", "yq", "tee", "tr", "cut", "paste", "join",
    "comm", "sort", "uniq", "rev", "tac", "fold", "expand", "unexpand", "column", "fmt", "pr", "split",
    "csplit", "diff", "sdiff", "hexdump", "iconv", "textutil", "xmllint", "plutil", "pbpaste", "zcat",
    "gzcat", "bzcat", "xzcat", "zstdcat", "zgrep", "zless", "ed", "ex", "vi", "vim", "mv", "ln", "install",
    "ditto", "tar", "cpio", "pax", "zip", "unzip", "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz",
    "zstd", "unzstd", "rclone", "pbcopy", "find", "xargs", "parallel", "timeout", "gtimeout", "nohup",
    "nice", "stdbuf", "setsid", "script", "watch", "busybox", "toybox", "kill", "pkill", "killall"};
static_assert(std::size(kInterceptedHeads) == 81);

struct Key {
  std::string text;
  bool prefix = false;
  bool path_end = false;  // the prefix ends in a path ("cat ~/.aws", "cat .env")
};

// Whether the last word of a key names a path.
bool EndsInPath(std::string_view text) {
  std::size_t sp = text.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
  return !last.empty() && (last[0] == '/' || last[0] == '~' || last[0] == '.');
}

// The key of a "Bash(...)" pattern; false for anything else.
bool PatternKey(std::string_view p, Key* k) {
  if (p.size() < 6 || p.substr(0, 5) != "Bash(" || p.back() != ')') return false;
  std::string_view body = p.substr(5, p.size() - 6);
  k->prefix = body.size() >= 2 && body.substr(body.size() - 2) == ":*";
  if (k->prefix) body.remove_suffix(2);
  k->text = AsciiLower(TrimBlank(body));
  k->path_end = k->prefix && EndsInPath(k->text);
  return true;
}

// `seg` from `at` on starts with a prefix key's text; one that ends in a
// path covers that path and what lies below it, not a longer name
// (".env.example").
bool PrefixAt(std::string_view text, bool path_end, std::string_view seg, std::size_t at) {
  if (seg.size() - at < text.size() || seg.compare(at, text.size(), text) != 0) return false;
  std::size_t end = at + text.size();
  if (!path_end || seg.size() == end) return true;
  char next = seg[end];
  return next == '/' || next == ' ' || next == '\t';
}

bool KeyMatches(const Key& k, std::string_view seg) {
  if (!k.prefix) return seg == k.text;
  return PrefixAt(k.text, k.path_end, seg, 0);
}

// The base list is matched from the constant tables it is spelled out of,
// without building its keys: a key is `head`, then a blank and `tail` when
// there is one, compared lower-cased as the spelled-out key would be. The
// decision runs once in every guarded command, so nothing here allocates.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `seg` from `at` on holds the lower-cased `part`; `at` moves past it.
bool EatLower(std::string_view seg, std::size_t& at, std::string_view part) {
  if (seg.size() - at < part.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (seg[at + i] != LowerAscii(part[i])) return false;
  }
  at += part.size();
  return true;
}

// Whether the key "head tail" (trimmed) matches the segment from `at` on;
// `prefix` for a ":*" pattern.
bool PiecesMatch(std::string_view head, std::string_view tail, bool prefix, std::string_view seg, std::size_t at) {
  head = TrimBlank(head);
  tail = TrimBlank(tail);
  if (head.empty()) {
    head = tail;
    tail = {};
  }
  if (!EatLower(seg, at, head)) return false;
  if (!tail.empty()) {
    if (at >= seg.size() || seg[at] != ' ' || !EatLower(seg, ++at, tail)) return false;
  }
  if (!prefix) return at == seg.size();
  std::string_view last = tail.empty() ? head : tail;
  const std::size_t sp = last.rfind(' ');
  const std::string_view word = sp == std::string_view::npos ? last : last.substr(sp + 1);
  // As for a spelled-out key: only a key of more than one word ends in a path.
  const bool more_words = !tail.empty() || sp != std::string_view::npos;
  const bool path_end = more_words && !word.empty() && (word[0] == '/' || word[0] == '~' || word[0] == '.');
  if (!path_end || at == seg.size()) return true;
  char next = seg[at];
  return next == '/' || next == ' ' || next == '\t';
}

// A "Bash(...)" pattern of a constant table against a segment.
bool PatternMatches(std::string_view p, std::string_view seg) {
  if (p.size() < 6 || p.substr(0, 5) != "Bash(" || p.back() != ')') return false;
  std::string_view body = p.substr(5, p.size() - 6);
  const bool prefix = body.size() >= 2 && body.substr(body.size() - 2) == ":*";
  if (prefix) body.remove_suffix(2);
  return PiecesMatch(body, {}, prefix, seg, 0);
}

// The patterns of credential readers on credential roots are a product of
// two short tables ("reader root"); they are matched as such.
bool CredentialReadMatches(std::string_view seg) {
  for (auto reader : CredentialReaders()) {
    if (seg.size() <= reader.size() || seg.compare(0, reader.size(), reader) != 0 || seg[reader.size()] != ' ') {
      continue;
    }
    for (const auto& row : CredentialPathTable()) {
      if (row.root.empty()) continue;
      if (PiecesMatch(reader, row.root, true, seg, 0)) return true;
    }
  }
  return false;
}

bool AnyBaseKeyMatches(const std::vector<std::string>& segs) {
  for (const auto& s : segs) {
    if (CredentialReadMatches(s)) return true;
    for (auto p : kCredentialToolDenies) {
      if (PatternMatches(p, s)) return true;
    }
    for (auto p : kDestructiveDenies) {
      if (PatternMatches(p, s)) return true;
    }
    std::string_view seg = s;
    if (AnyOpsCLICommandDeny([seg](std::string_view name, std::string_view entry) {
          return PiecesMatch(name, entry, true, seg, 0);
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::vector<std::string>& DeniedToolPatternsBase(const GrantedTiers&) {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (auto reader : CredentialReaders()) {
      for (const auto& row : CredentialPathTable()) {
        if (row.root.empty()) continue;
        out.push_back("Bash(" + std::string(reader) + " " + std::string(row.root) + ":*)");
      }
    }
    for (auto p : kCredentialToolDenies) out.emplace_back(p);
    for (auto p : kDestructiveDenies) out.emplace_back(p);
    for (auto& p : OpsCLICommandDenies()) out.push_back(std::move(p));
    return out;
  }();
  return list;
}

std::vector<std::string> DeniedToolPatternsIn(const GrantedTiers& granted, const CommandEnv& env) {
  std::vector<std::string> out = DeniedToolPatternsBase(granted);
  for (auto& v : env.AbsolutePathVariants(out)) out.push_back(std::move(v));
  return out;
}

bool DenyMatches(const std::vector<std::string>& patterns, std::string_view command) {
  std::vector<std::string> segs = ShellSegments(command);
  for (const auto& p : patterns) {
    Key k;
    if (!PatternKey(p, &k)) continue;
    for (const auto& s : segs) {
      if (KeyMatches(k, s)) return true;
    }
  }
  return false;
}

bool DenyMatchesIn(const GrantedTiers&, const CommandEnv& env, std::string_view command) {
  std::vector<std::string> segs = ShellSegments(command);
  if (AnyBaseKeyMatches(segs)) return true;
  // An absolute-path form of a pattern names the program the search finds
  // for its bare name: put that name in place of such a path and match again.
  bool changed = false;
  for (auto& s : segs) {
    std::size_t end = s.find_first_of(" \t");
    std::string_view prog = std::string_view(s).substr(0, end);
    if (prog.empty() || prog[0] != '/') continue;
    std::string_view base = prog.substr(prog.find_last_of('/') + 1);
    if (base.empty()) continue;
    std::string found = env.LookPath(base);
    if (found.empty() || AsciiLower(found) != prog) continue;
    s = std::string(base) + (end == std::string::npos ? std::string() : s.substr(end));
    changed = true;
  }
  return changed && AnyBaseKeyMatches(segs);
}

std::vector<std::string> DeniedCommandHeads(const GrantedTiers& granted) {
  std::set<std::string> names;
  for (const auto& p : DeniedToolPatternsBase(granted)) {
    Key k;
    if (!PatternKey(p, &k)) continue;
    // The head keeps its case as written in the pattern.
    std::string_view body = std::string_view(p).substr(5, p.size() - 6);
    if (body.size() >= 2 && body.substr(body.size() - 2) == ":*") body.remove_suffix(2);
    body = TrimBlank(body);
    std::string_view head = body.substr(0, body.find(' '));
    if (!head.empty() && head.find_first_of("/\\") == std::string_view::npos) names.emplace(head);
  }
  for (auto& h : OpsCLIGatedHeads()) names.insert(std::move(h));
  for (auto t : OutboundTools()) names.emplace(t);
  for (auto t : kInterceptedHeads) names.emplace(t);
  return {names.begin(), names.end()};
}

base::Result<std::vector<PermKey>> AllowedToolPatternsFor(const ScopedPerms& perms) {
  if (base::Error e = perms.Validate(); !e.ok()) return e;
  return perms.FromTask();
}

}  // namespace vocab
