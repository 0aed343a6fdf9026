/*
 * Makes a short label from a command by splitting it at white space, skipping a leading sudo or
 * env with its assignments, and reducing the program to its base name. Programs in a fixed list
 * are shown with up to two plain arguments; for the others a port is preferred, then the last
 * plain argument. The text is not parsed as shell, so quotes and pipes count as ordinary words.
 */
#include "toolchannel/command_target.h"

#include <re2/re2.h>

#include <vector>

#include "vocab/text_util.h"

namespace toolchannel {
namespace {

bool VerbTool(std::string_view head) {
  static constexpr std::string_view kTools[] = {
      "go",   "npm",     "pip",     "pip3", "yum",    "apt",    "apt-get",        "dnf",    "gem",
      "brew", "helm",    "kill",    "killall", "pkill", "snap", "yarn",           "pnpm",   "cargo",
      "nginx", "docker", "docker-compose", "podman", "pacman", "kubectl", "service", "launchctl", "systemctl"};
  for (auto t : kTools) {
    if (head == t) return true;
  }
  return false;
}

}  // namespace

std::string CommandTarget(std::string_view command) {
  auto words = vocab::text::Fields(command);
  if (words.empty()) return {};
  std::size_t k = 0;
  if (words[0] == "sudo" || words[0] == "env") {
    k = 1;
    while (k < words.size() && words[k].find('=') != std::string_view::npos) ++k;
    if (k >= words.size()) return {};
  }
  std::string_view first = words[k];
  std::size_t slash = first.find_last_of('/');
  std::string head(slash == std::string_view::npos ? first : first.substr(slash + 1));
  std::vector<std::string_view> args(words.begin() + static_cast<long>(k) + 1, words.end());
  if (VerbTool(head)) {
    std::vector<std::string_view> plain;
    for (auto a : args) {
      // Flags are dropped but their values are not known as such: "kill -9 1234" leaves "1234".
      if (a.substr(0, 1) != "-") plain.push_back(a);
    }
    if (plain.size() >= 2) return head + " " + std::string(plain[0]) + " → " + std::string(plain[1]);
    if (plain.size() == 1) return head + " " + std::string(plain[0]);
    return head;
  }
  // Accepts two to five digits after -p, --port or a colon, so "vite --port=5173" gives "5173". It
  // is tried before the last argument.
  static const RE2 kPort(R"((?:^|[\s:=])(?:-p\s*|--port[= ]|:)(\d{2,5})\b)");
  std::string port;
  if (RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), kPort, &port)) {
    return head + " → :" + port;
  }
  // Counts down from the last argument; the test runs before the decrement, so the unsigned index
  // cannot wrap inside the loop.
  for (std::size_t i = args.size(); i-- > 0;) {
    if (args[i].substr(0, 1) != "-") return head + " → " + std::string(args[i]);
  }
  return head;
}

}  // namespace toolchannel
