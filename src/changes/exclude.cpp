/*
 * Finds the first rule that excludes a path. Each builder pairs a predicate with the word list it
 * uses, so that a set can answer from tables compiled out of those lists instead of calling
 * predicates in turn. A check copies the caller's input into a reusable context, Prepare splits
 * and folds the path, and the matcher held by ExcludeMatcherSlot returns an index into Rules. That
 * order makes a rule's position part of its meaning, above all in DefaultFileExcludes.
 */
#include "changes/exclude.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/unicode.h"
#include "changes/exclude_matcher.h"
#include "platform/core/per_thread.h"
#include "vocab/build_output.h"

namespace changes {
namespace {

constexpr int64_t kOversizeJsonl = 1048576;

bool AllAscii(std::string_view s) { return base::IsAscii(s); }

std::vector<std::string> Lowered(std::vector<std::string> v) {
  for (auto& s : v) s = base::ToLower(s);
  return v;
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` ends with the lower-cased `suf`, ignoring case (ASCII folding for an
// ASCII segment, Unicode lower-casing otherwise).
bool EndsWithFold(std::string_view s, std::string_view suf) {
  // Lower-casing beyond ASCII can change the byte length, so the whole string is folded before its
  // end is compared.
  if (!AllAscii(s)) return base::ToLower(s).ends_with(suf);
  if (s.size() < suf.size()) return false;
  std::string_view tail = s.substr(s.size() - suf.size());
  for (std::size_t i = 0; i < suf.size(); ++i) {
    if (AsciiLower(tail[i]) != suf[i]) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view pre) {
  if (!AllAscii(s)) return base::ToLower(s).starts_with(pre);
  if (s.size() < pre.size()) return false;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    if (AsciiLower(s[i]) != pre[i]) return false;
  }
  return true;
}

// ASCII upper-case letters to lower case, eight bytes at a time: a byte
// of 'A'..'Z' gets 0x20 added (no byte is above 0x7f, so no sum carries
// into the next byte).
void LowerAsciiInPlace(std::string& s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The top bit of each byte serves as a flag: 'A' (0x41) + 0x3f gives 0x80 and sets it, while
    // '@' gives 0x7f and does not. In the next sum 'Z' (0x5a) + 0x25 stays at 0x7f and '[' reaches
    // 0x80. Only a letter from 'A' to 'Z' has the first flag set and the second clear.
    const std::uint64_t atLeastA = w + kOnes * (0x80 - 'A');
    const std::uint64_t aboveZ = w + kOnes * (0x7f - 'Z');
    // Shifting the flag 0x80 right by two gives 0x20, the gap between 'A' (0x41) and 'a' (0x61).
    // Upper-case letters have that bit clear, so OR acts as the addition.
    w |= ((atLeastA & ~aboveZ) & kOnes * 0x80) >> 2;
    std::memcpy(s.data() + i, &w, 8);
  }
  for (; i < s.size(); ++i) s[i] = AsciiLower(s[i]);
}

using Kind = ExcludeMatch::Kind;
constexpr auto Made = ExcludeMatch::Made;

}  // namespace

// Segments and base are views into the caller's text, or into relBuf once a backslash was
// replaced. The text behind Rel must therefore outlive the context's use, and a copy of a prepared
// context may still point into the original's buffers. Calling this again on the same context is
// harmless, since the paths then hold no backslash.
void ExcludeCtx::Prepare() {
  if (Rel.find('\\') != std::string_view::npos) {
    relBuf = Slashes(std::string(Rel));
    Rel = relBuf;
  }
  if (Abs.find('\\') != std::string_view::npos) {
    absBuf = Slashes(std::string(Abs));
    Abs = absBuf;
  }
  segments.clear();
  std::string_view p = Rel;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Leading, trailing and doubled slashes leave empty stretches, which are dropped: "/a//b/"
    // gives "a" and "b".
    if (j > i) segments.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  base = segments.empty() ? std::string_view() : segments.back();
  // Lower-cased in place: the context's buffer is reused from path to path.
  if (AllAscii(base)) {
    baseLower.assign(base);
    LowerAsciiInPlace(baseLower);
  } else {
    baseLower = base::ToLower(base);
  }
}

std::vector<std::string> FilePathSegments(std::string_view p) {
  ExcludeCtx c;
  c.Rel = p;
  c.Prepare();
  // Copied into strings, because the views may point into the buffer of the local context, which
  // ends here.
  return {c.segments.begin(), c.segments.end()};
}

bool FileLooksLikeUUID(std::string_view s) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t g = 0, pos = 0;
  while (true) {
    std::size_t dash = s.find('-', pos);
    std::string_view part = s.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
    // The group count is tested first, so a sixth group is refused before kGroups is read past its
    // end.
    if (g >= 5 || part.size() != kGroups[g]) return false;
    for (char ch : part) {
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    ++g;
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  // Text that ends early lands here with fewer groups: "01234567-89ab" leaves g at 2 and is
  // refused.
  return g == 5;
}

bool FileIsClaudeSessionLog(const ExcludeCtx& c) {
  if (c.IsDir) return false;
  if (!c.baseLower.ends_with(".jsonl")) return false;
  // The search text has forward slashes, so this relies on Prepare having converted both paths. A
  // hit in either path is enough, whatever the file is called.
  if (c.Abs.find(".claude/projects/") != std::string_view::npos ||
      c.Rel.find(".claude/projects/") != std::string_view::npos) {
    return true;
  }
  if (c.segments.size() < 2) return false;
  std::string_view stem = c.base.substr(0, c.base.size() - 6);
  if (!FileLooksLikeUUID(stem)) return false;
  // Stops before the last segment, which is the file itself; only folders above it count.
  for (std::size_t i = 0; i + 1 < c.segments.size(); ++i) {
    if (c.segments[i] == "projects") return true;
  }
  return false;
}

// The list is held twice: `words` is what the matcher compiles, `names` is what the predicate
// compares. Both must have the same content, or CheckIn and CheckOneByOne would disagree. The
// other builders follow the same pattern, and those that ignore case lower the list before it is
// copied.
ExcludeMatch ExcludeSegments(std::vector<std::string> names) {
  std::vector<std::string> words = names;
  return Made(Kind::kSegments, std::move(words), {}, [names = std::move(names)](const ExcludeCtx& c) {
    for (auto seg : c.segments) {
      for (const auto& n : names) {
        if (seg == n) return true;
      }
    }
    return false;
  });
}

ExcludeMatch ExcludeBasenames(std::vector<std::string> names) {
  std::vector<std::string> words = names;
  return Made(Kind::kBasenames, std::move(words), {}, [names = std::move(names)](const ExcludeCtx& c) {
    if (c.IsDir) return false;
    return std::find(names.begin(), names.end(), c.base) != names.end();
  });
}

// With the name ".env" and the exemption ".example", ".env" and ".env.local" match, ".environment"
// does not because no dot follows the name, and ".env.example" is let through. Names are compared
// in exact case, exemptions against the lower-cased name. An exemption only silences this rule;
// later rules may still match the file.
ExcludeMatch ExcludeBasenamePrefixes(std::vector<std::string> names, std::vector<std::string> exempt) {
  exempt = Lowered(std::move(exempt));
  std::vector<std::string> words = names, exemptWords = exempt;
  return Made(Kind::kBasenamePrefixes, std::move(words), std::move(exemptWords),
              [names = std::move(names), exempt = std::move(exempt)](const ExcludeCtx& c) {
    if (c.IsDir) return false;
    for (const auto& e : exempt) {
      if (c.baseLower.ends_with(e)) return false;
    }
    for (const auto& n : names) {
      if (c.base == n) return true;
      if (c.base.size() > n.size() && c.base.starts_with(n) && c.base[n.size()] == '.') return true;
    }
    return false;
  });
}

ExcludeMatch ExcludeSegmentSuffixes(std::vector<std::string> suffixes) {
  suffixes = Lowered(std::move(suffixes));
  std::vector<std::string> words = suffixes;
  return Made(Kind::kSegmentSuffixes, std::move(words), {}, [suffixes = std::move(suffixes)](const ExcludeCtx& c) {
    for (auto seg : c.segments) {
      for (const auto& s : suffixes) {
        // The segment must be longer than the suffix: "Demo.app" matches ".app", but a folder
        // named just ".app" does not. Because every segment is tried, everything below "Demo.app"
        // matches too.
        if (seg.size() > s.size() && EndsWithFold(seg, s)) return true;
      }
    }
    return false;
  });
}

ExcludeMatch ExcludeSegmentPrefixes(std::vector<std::string> prefixes) {
  prefixes = Lowered(std::move(prefixes));
  std::vector<std::string> words = prefixes;
  return Made(Kind::kSegmentPrefixes, std::move(words), {}, [prefixes = std::move(prefixes)](const ExcludeCtx& c) {
    for (auto seg : c.segments) {
      for (const auto& p : prefixes) {
        if (StartsWithFold(seg, p)) return true;
      }
    }
    return false;
  });
}

ExcludeMatch ExcludeExts(std::vector<std::string> exts) {
  exts = Lowered(std::move(exts));
  std::vector<std::string> words = exts;
  return Made(Kind::kExts, std::move(words), {}, [exts = std::move(exts)](const ExcludeCtx& c) {
    if (c.IsDir) return false;
    for (const auto& e : exts) {
      // Compares the end of the name rather than its last extension, so ".abi.json" works as a
      // word, and a file named only ".key" matches ".key".
      if (c.baseLower.ends_with(e)) return true;
    }
    return false;
  });
}

// Drops every rule that bears a listed name, so "credential-file" removes all five default rules
// of that name at once. The result starts with an empty matcher slot and compiles its own tables
// at its first check.
ExcludeSet ExcludeSet::Without(std::initializer_list<std::string_view> names) const {
  ExcludeSet out;
  for (const auto& r : Rules) {
    if (std::find(names.begin(), names.end(), r.Name) == names.end()) out.Rules.push_back(r);
  }
  return out;
}

const ExcludeRule* ExcludeSet::Check(const ExcludeCtx& ctx) const {
  // The thread's own context, whose buffers outlive the call; a predicate
  // that checks another set from inside a check gets a fresh one.
  struct Reused {};
  ExcludeCtx& reused = platform::PerThread<ExcludeCtx, Reused>();
  thread_local bool busy = false;
  ExcludeCtx fresh;
  ExcludeCtx& c = busy ? fresh : reused;
  // Only the call that took the shared context may release it. A nested call that cleared the flag
  // would let the next nested check overwrite the context its caller is still reading.
  const bool outer = !busy;
  busy = true;
  // Only the inputs are copied. CheckIn derives the rest again, so derived fields the caller may
  // have filled have no effect.
  c.Rel = ctx.Rel;
  c.Abs = ctx.Abs;
  c.IsDir = ctx.IsDir;
  c.Size = ctx.Size;
  c.ParentLetThrough = ctx.ParentLetThrough;
  const ExcludeRule* r = CheckIn(c);
  if (outer) busy = false;
  return r;
}

const ExcludeRule* ExcludeSet::CheckIn(ExcludeCtx& ctx) const {
  ctx.Prepare();
  return CheckPrepared(ctx);
}

// Without Prepare the segment list would be empty and the segment rules would find nothing. The
// returned pointer refers to an element of Rules, so it holds only until that vector is changed or
// destroyed.
const ExcludeRule* ExcludeSet::CheckPrepared(const ExcludeCtx& ctx) const {
  if (Rules.empty()) return nullptr;
  const std::uint32_t i = matcher_.For(Rules).First(Rules, ctx);
  return i == ExcludeMatcher::kNone ? nullptr : &Rules[i];
}

// The predicates look at all segments and ignore ParentLetThrough, so this agrees with CheckIn
// only where that flag was set truthfully.
const ExcludeRule* ExcludeSet::CheckOneByOne(ExcludeCtx& ctx) const {
  ctx.Prepare();
  for (const auto& r : Rules) {
    if (r.Match && r.Match(ctx)) return &r;
  }
  return nullptr;
}

ExcludeMatcherSlot::ExcludeMatcherSlot(const ExcludeMatcherSlot& o) {
  // The source is locked because For, though const, may be replacing its matcher on another
  // thread.
  std::lock_guard<std::mutex> lock(o.mu_);
  owned_ = o.owned_;
  fast_.store(owned_.get(), std::memory_order_release);
}

ExcludeMatcherSlot& ExcludeMatcherSlot::operator=(const ExcludeMatcherSlot& o) {
  if (this == &o) return *this;
  // The two locks are held one after the other, never together, so two slots assigned to each
  // other on two threads cannot deadlock. This shared pointer keeps the matcher alive in between.
  std::shared_ptr<const ExcludeMatcher> theirs;
  {
    std::lock_guard<std::mutex> lock(o.mu_);
    theirs = o.owned_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  owned_ = std::move(theirs);
  fast_.store(owned_.get(), std::memory_order_release);
  return *this;
}

ExcludeMatcherSlot::~ExcludeMatcherSlot() = default;

const ExcludeMatcher& ExcludeMatcherSlot::For(const std::vector<ExcludeRule>& rules) const {
  // The usual path takes no lock. The acquire pairs with the release stores, so a thread that sees
  // the pointer also sees the finished tables behind it.
  const ExcludeMatcher* m = fast_.load(std::memory_order_acquire);
  if (m != nullptr && m->Fits(rules)) return *m;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have compiled the same rules while this one waited. The mutex already
  // orders this read, so relaxed is enough.
  m = fast_.load(std::memory_order_relaxed);
  if (m != nullptr && m->Fits(rules)) return *m;
  // The rules changed (or were never compiled). They do not change while
  // other threads check, so nobody still reads the matcher replaced here.
  owned_ = std::make_shared<const ExcludeMatcher>(rules);
  // Published last, once the matcher is complete and owned_ keeps it alive.
  fast_.store(owned_.get(), std::memory_order_release);
  return *owned_;
}

std::vector<std::string> ExcludeSet::Names() const {
  std::vector<std::string> out;
  for (const auto& r : Rules) out.push_back(r.Name);
  return out;
}

// Order decides which reason and class are reported when several rules fit: ".git/credentials" is
// "vcs-metadata" because that rule stands before the credential ones. Moving a rule can therefore
// change the answer for paths that stay excluded.
ExcludeSet DefaultFileExcludes() {
  const std::string credFile = "credential-file";
  const std::string credReason = "凭据类文件不跨设备同步——请在目标设备上自行准备";
  // The begin and end iterators come from separate calls, so each of these functions must return
  // the same underlying storage every time.
  std::vector<std::string> buildNames(vocab::BuildOutputNames().begin(), vocab::BuildOutputNames().end());
  std::vector<std::string> buildPrefixes(vocab::BuildOutputPrefixes().begin(), vocab::BuildOutputPrefixes().end());
  ExcludeSet s;
  // Both ask only about ".jsonl" files, which the matcher picks out first.
  s.Add({"claude-session-jsonl", "Claude 会话日志（~/.claude/projects/**/*.jsonl），实测单会话可达 165 MB，恢复不需要过程流水",
         Made(Kind::kExtsThen, {".jsonl"}, {}, FileIsClaudeSessionLog), {}});
  // The limit itself is allowed: 1048576 bytes passes and 1048577 matches. A session log of that
  // size is still reported by the rule before this one.
  s.Add(
      {"oversize-jsonl",
       "超过 " + std::to_string(kOversizeJsonl) + " 字节的 jsonl，属于日志/流水类文件，不跨机同步",
       Made(Kind::kExtsThen, {".jsonl"}, {},
            [](const ExcludeCtx& c) { return !c.IsDir && c.baseLower.ends_with(".jsonl") && c.Size > kOversizeJsonl; }),
       {}});
  s.Add({"agent-runtime-state",
         "Agent 运行时的过程产物（会话侧车、shell 快照、遥测），恢复要的是 agent_state 与 memory，不是流水",
         ExcludeSegments({"tool-results", "subagents", "shell-snapshots", "statsig", "file-history",
                          ".claude-server-commander-logs"}),
         {}});
  s.Add({"vcs-metadata", "版本库内部目录，由 git 自己维护，跨机复制会破坏仓库", ExcludeSegments({".git", ".hg", ".svn"}),
         {}});
  s.Add({"dependencies", "依赖目录，可由包管理器按锁文件重建",
         ExcludeSegments({"node_modules", ".pnpm-store", "bower_components", "vendor", "Pods", ".venv", "venv",
                          "__pycache__", ".gradle", ".m2", ".cargo"}),
         {}});
  s.Add({"build-output", "构建产物，可重新构建；在一个实测 135 MB 的工作区里，大头就是这类生成的图片和中间文件",
         ExcludeSegments(buildNames), {}});
  s.Add({"apple-build-bundle", "Xcode 产物/索引/测试结果打包目录，可重新构建",
         ExcludeSegmentSuffixes({".noindex", ".xcresult", ".xcarchive", ".dSYM", ".app", ".appex", ".framework",
                                 ".xctest", ".swiftmodule", ".build"}),
         {}});
  s.Add({"build-dir-variant", "以 build- 开头的构建输出目录（build-sim / build-uitest 等 derivedDataPath 惯例）",
         ExcludeSegmentPrefixes(buildPrefixes), {}});
  s.Add({"workspace-managed-toolchain",
         "工作区内 MarrowBay 自管的工具链与闸目录（.marrowbay/**），由 CLI 按需重装，平台相关二进制不跨机同步",
         ExcludeSegments({".marrowbay"}), {}});
  s.Add({"local-cache", "本地缓存目录，跨机无意义",
         ExcludeSegments({".cache", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".terraform"}), {}});
  s.Add({"precompiled-or-raw", "预编译模块 / 原始采样数据，跨机不可复用",
         ExcludeExts({".pcm", ".o", ".a", ".obj", ".class", ".pyc", ".pyo", ".so", ".dylib", ".dll", ".swiftmodule",
                      ".swiftdoc", ".swiftsourceinfo", ".swiftinterface", ".abi.json"}),
         {}});
  s.Add({"packaged-artifact", "打包好的分发产物，恢复工作状态用不上，需要时重新出包",
         ExcludeExts({".ipa", ".apk", ".aab", ".xcuserstate", ".hmap"}), {}});
  s.Add({credFile, credReason, ExcludeBasenamePrefixes({".env"}, {".example", ".sample", ".template", ".dist"}),
         std::string(kClassCredential)});
  s.Add({credFile, credReason,
         ExcludeBasenames({"keystore.properties", "secrets.properties", "signing.properties", ".npmrc", ".netrc",
                           ".pypirc", ".git-credentials", "credentials"}),
         std::string(kClassCredential)});
  // Whole names are compared, so "id_rsa" matches here and "id_rsa.pub" does not.
  s.Add({credFile, "私钥/密钥材料不跨设备同步——泄露一次就要全部轮换",
         ExcludeBasenames({"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "service-account.json"}),
         std::string(kClassPrivateKey)});
  s.Add({credFile, "私钥材料不跨设备同步——泄露一次就要全部轮换", ExcludeExts({".pem", ".key", ".asc", ".gpg", ".kdbx"}),
         std::string(kClassPrivateKey)});
  s.Add({credFile, "高风险签名材料不跨设备同步——将来也只允许请求使用，不给原文",
         ExcludeExts({".jks", ".keystore", ".p12", ".pfx", ".p8", ".mobileprovision", ".provisionprofile"}),
         std::string(kClassSigning)});
  // Stands after the credential files, so ".aws/credentials" is reported with the class
  // CREDENTIAL, while ".aws/config" falls to this rule, which has no class.
  s.Add({"credential-dir", "凭据目录整个不跨设备同步", ExcludeSegments({".ssh", ".gnupg", ".aws", ".kube", ".docker"}),
         {}});
  s.Add({"machine-specific", "记录本机绝对路径，同步到别的机器上只会指向不存在的目录", ExcludeBasenames({"local.properties"}),
         {}});
  s.Add({"os-cruft", "操作系统与编辑器杂项文件", ExcludeBasenames({".DS_Store", "Thumbs.db", ".localized"}), {}});
  return s;
}

}  // namespace changes
