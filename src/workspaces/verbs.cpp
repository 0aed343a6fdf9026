#include "workspaces/verbs.h"

#include <cstdint>
#include <vector>

namespace workspaces {
namespace {

struct Verb {
  const char* name;
  const char* args;
  const char* description;
  int group;
};

constexpr Verb kVerbs[] = {
    {"list", "", "本机上有哪些工作区（哪个有执行体在跑）", 0},
    {"use", "<前缀>", "切到其中一个", 0},
    {"relocate", "<前缀> <新路径>", "工作区搬家（只改本地路径，身份与历史都不动）", 0},
    {"detach", "<前缀> [--force]", "这台机器忘掉它。**服务端一个字节不动**，之后可 recover", 1},
    {"archive", "<前缀>", "服务端标归档：内容全留、令牌照常，只是不算活跃", 1},
    {"restore", "<前缀>", "取消归档", 1},
    {"delete", "<前缀> --yes", "服务端软删：令牌当场失效，但仍可 recover", 1},
    {"remote", "[--all]", "问服务端\"我名下有哪些工作区\"（不看本地档案）", 2},
    {"recover", "<uuid>", "把它接回来。凭**账户归属**，不需要原来那把令牌", 2},
};

constexpr const char* kHeadings[] = {"", "  ── 三种\"不要它了\"，语义各不相同 ──", "  ── 本地令牌丢了怎么办 ──"};

bool Wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Decodes one UTF-8 character at s[i]; an invalid byte is one character.
uint32_t Next(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n <= 1 || i + static_cast<size_t>(n) > s.size()) {
    ++i;
    return n == 1 ? b : 0xFFFD;
  }
  uint32_t c = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<size_t>(n);
  return c;
}

}  // namespace

int DisplayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) w += Wide(Next(s, i)) ? 2 : 1;
  return w;
}

std::string PadDisplay(std::string_view s, int width) {
  std::string out(s);
  int w = DisplayWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string WorkspaceVerbNames() {
  std::string out;
  int group = -1;
  for (const auto& v : kVerbs) {
    if (v.group != group) {
      if (group >= 0) out += " · ";
      group = v.group;
    } else {
      out += "|";
    }
    out += v.name;
  }
  return out;
}

std::string WorkspaceLifecycleUsage() {
  std::vector<std::string> lines = {"workspace 子命令："};
  int group = -1;
  for (const auto& v : kVerbs) {
    if (v.group != group) {
      group = v.group;
      if (*kHeadings[group]) {
        lines.push_back("");
        lines.push_back(kHeadings[group]);
      }
    }
    std::string head = v.name;
    if (*v.args) head += std::string(" ") + v.args;
    lines.push_back("  " + PadDisplay(head, 28) + " " + v.description);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace workspaces
