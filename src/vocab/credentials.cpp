#include "vocab/credentials.h"

#include <algorithm>
#include <array>

#include "vocab/config_roots.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

constexpr std::array<CredentialPathRow, 129> kTable{{
    {"~/.aws", "~/.aws/**"},
    {"~/.ssh", "~/.ssh/**"},
    {"~/.gnupg", "~/.gnupg/**"},
    {"~/.netrc", "~/.netrc"},
    {"~/.kube", "~/.kube/**"},
    {"~/.docker/config.json", "~/.docker/config.json"},
    {"~/.config/gcloud", "~/.config/gcloud/**"},
    {"~/Library/Keychains", "~/Library/Keychains/**"},
    {"/etc/shadow", "/etc/shadow"},
    {"~/.marrowbay-protected", "~/.marrowbay-protected/**"},
    {"~/.marrowbay/config.json", "~/.marrowbay/config.json"},
    {"~/.marrowbay/workspaces", "~/.marrowbay/workspaces/**"},
    {"~/.marrowbay/credentials", "~/.marrowbay/credentials/**"},
    {"", ""},
    {"", ""},
    {"", "~/.marrowbay/provider_profiles.json"},
    {"~/.marrowbay/workspaces", "~/.marrowbay/workspaces/**"},
    {"~/.claude.json", "~/.claude.json"},
    {"~/.claude/.credentials.json", "~/.claude/.credentials.json"},
    {"~/.codex/auth.json", "~/.codex/auth.json"},
    {"~/.gemini/oauth_creds.json", "~/.gemini/oauth_creds.json"},
    {"", "~/.gemini/google_accounts.json"},
    {"~/.qwen/oauth_creds.json", "~/.qwen/oauth_creds.json"},
    {"~/.git-credentials", "~/.git-credentials"},
    {"~/.config/gh/hosts.yml", "~/.config/gh/hosts.yml"},
    {"~/.npmrc", "~/.npmrc"},
    {"~/.pypirc", "~/.pypirc"},
    {"~/.gradle/gradle.properties", "~/.gradle/gradle.properties"},
    {"~/.m2/settings.xml", "~/.m2/settings.xml"},
    {"", "~/Library/Cookies/**"},
    {"", "~/Library/Application Support/Google/Chrome/**/Cookies"},
    {"", "~/Library/Application Support/Google/Chrome/**/Login Data"},
    {"", "~/Library/Application Support/Firefox/**/cookies.sqlite"},
    {"", "~/Library/Application Support/Firefox/**/logins.json"},
    {"", "~/Library/Safari/**"},
    {"~/.azure", "~/.azure/**"},
    {"~/.oci", "~/.oci/**"},
    {"~/.vantrel-signing", "~/.vantrel-signing/**"},
    {"~/.appstoreconnect", "~/.appstoreconnect/**"},
    {".env", "**/.env"},
    {"", "**/.env.local"},
    {"", "**/.env.production"},
    {"", "**/.env.prod"},
    {"", "**/.env.staging"},
    {"", "**/.env.secret"},
    {"", "**/.env.secrets"},
    // The same kinds of secret in their places on Linux and in other tools.
    {"~/.mozilla", "~/.mozilla/**"},
    {"~/.config/google-chrome", "~/.config/google-chrome/**"},
    {"~/.config/chromium", "~/.config/chromium/**"},
    {"~/.config/BraveSoftware", "~/.config/BraveSoftware/**"},
    {"~/.config/microsoft-edge", "~/.config/microsoft-edge/**"},
    {"~/.local/share/keyrings", "~/.local/share/keyrings/**"},
    {"~/.password-store", "~/.password-store/**"},
    {"~/.config/git/credentials", "~/.config/git/credentials"},
    {"~/.cargo/credentials", "~/.cargo/credentials"},
    {"~/.cargo/credentials.toml", "~/.cargo/credentials.toml"},
    {"~/.config/hub", "~/.config/hub"},
    {"~/.config/rclone", "~/.config/rclone/**"},
    {"~/.config/github-copilot", "~/.config/github-copilot/**"},
    {"~/.config/op", "~/.config/op/**"},
    {"~/.m2/settings-security.xml", "~/.m2/settings-security.xml"},
    {"~/.terraform.d/credentials.tfrc.json", "~/.terraform.d/credentials.tfrc.json"},
    {"~/.vault-token", "~/.vault-token"},
    {"~/.pgpass", "~/.pgpass"},
    {"~/.my.cnf", "~/.my.cnf"},
    {"~/.s3cfg", "~/.s3cfg"},
    {"~/.boto", "~/.boto"},
    {"~/.bash_history", "~/.bash_history"},
    {"~/.zsh_history", "~/.zsh_history"},
    {"~/.zhistory", "~/.zhistory"},
    {"~/.histfile", "~/.histfile"},
    {"~/.local/share/fish/fish_history", "~/.local/share/fish/fish_history"},
    {"~/.python_history", "~/.python_history"},
    {"~/.node_repl_history", "~/.node_repl_history"},
    {"~/.psql_history", "~/.psql_history"},
    {"~/.mysql_history", "~/.mysql_history"},
    {"~/.sqlite_history", "~/.sqlite_history"},
    {"~/.rediscli_history", "~/.rediscli_history"},
    // Command-line tools of code forges: their login tokens.
    {"~/.config/gh", "~/.config/gh/**"},
    {"~/.config/glab-cli", "~/.config/glab-cli/**"},
    {"~/.config/tea", "~/.config/tea/**"},
    // Cloud and hosting command lines: their credentials and sessions.
    {"~/.config/doctl", "~/.config/doctl/**"},
    {"~/.config/hcloud", "~/.config/hcloud/**"},
    {"~/.config/linode-cli", "~/.config/linode-cli"},
    {"~/.config/scw", "~/.config/scw/**"},
    {"~/.aliyun", "~/.aliyun/**"},
    {"~/.tccli", "~/.tccli/**"},
    {"~/.bluemix", "~/.bluemix/**"},
    {"~/.fly", "~/.fly/**"},
    {"~/.config/configstore", "~/.config/configstore/**"},
    {"~/.netlify", "~/.netlify/**"},
    {"~/.config/netlify", "~/.config/netlify/**"},
    {"~/.vercel", "~/.vercel/**"},
    {"~/.local/share/com.vercel.cli", "~/.local/share/com.vercel.cli/**"},
    {"~/.config/.wrangler", "~/.config/.wrangler/**"},
    {"~/.wrangler", "~/.wrangler/**"},
    {"~/.pulumi/credentials.json", "~/.pulumi/credentials.json"},
    {"~/.supabase", "~/.supabase/**"},
    {"~/.config/stripe", "~/.config/stripe/**"},
    {"~/.ngrok2", "~/.ngrok2/**"},
    {"~/.config/ngrok", "~/.config/ngrok/**"},
    {"~/.cloudflared", "~/.cloudflared/**"},
    {"~/.doppler", "~/.doppler/**"},
    {"~/.cache/huggingface/token", "~/.cache/huggingface/token"},
    {"~/.huggingface/token", "~/.huggingface/token"},
    {"~/.config/Bitwarden CLI", "~/.config/Bitwarden CLI/**"},
    // Clusters: admin configurations, client keys and certificates, the
    // secrets a pod is given, the cluster's own store.
    {"/etc/kubernetes", "/etc/kubernetes/**"},
    {"/var/lib/kubelet/pki", "/var/lib/kubelet/pki/**"},
    {"/etc/rancher", "/etc/rancher/**"},
    {"/var/lib/rancher/k3s/server", "/var/lib/rancher/k3s/server/**"},
    {"/var/lib/etcd", "/var/lib/etcd/**"},
    {"/run/secrets", "/run/secrets/**"},
    {"/var/run/secrets", "/var/run/secrets/**"},
    {"~/.minikube", "~/.minikube/**"},
    {"~/.talos", "~/.talos/**"},
    // Container engines' data: volumes, container configurations with
    // their environments, secrets.
    {"/var/lib/docker", "/var/lib/docker/**"},
    {"/var/lib/containers", "/var/lib/containers/**"},
    {"/var/lib/containerd", "/var/lib/containerd/**"},
    // Editors' state databases (tokens of their accounts and extensions)
    // and their stores of saved credentials.
    {"~/.config/Code/User/globalStorage", "~/.config/Code/User/globalStorage/**"},
    {"~/.config/Code - OSS/User/globalStorage", "~/.config/Code - OSS/User/globalStorage/**"},
    {"~/.config/VSCodium/User/globalStorage", "~/.config/VSCodium/User/globalStorage/**"},
    {"~/.config/Cursor/User/globalStorage", "~/.config/Cursor/User/globalStorage/**"},
    {"~/.config/Windsurf/User/globalStorage", "~/.config/Windsurf/User/globalStorage/**"},
    {"~/.vscode-server/data/User/globalStorage", "~/.vscode-server/data/User/globalStorage/**"},
    {"~/Library/Application Support/Code/User/globalStorage",
     "~/Library/Application Support/Code/User/globalStorage/**"},
    {"~/Library/Application Support/Cursor/User/globalStorage",
     "~/Library/Application Support/Cursor/User/globalStorage/**"},
    {"~/.config/JetBrains", "~/.config/JetBrains/**"},
    // The system's own secrets beside /etc/shadow.
    {"/etc/gshadow", "/etc/gshadow"},
    {"/etc/ssl/private", "/etc/ssl/private/**"},
}};

constexpr std::array<std::string_view, 15> kReaders = {"cat", "head", "tail", "less", "more",
                                                       "strings", "xxd", "od", "base64", "grep",
                                                       "rg", "cp", "scp", "rsync", "sftp"};
constexpr std::array<std::string_view, 8> kOutboundTools = {"ssh", "scp", "sftp", "rsync",
                                                            "nc", "ncat", "socat", "telnet"};
constexpr std::array<std::string_view, 2> kDefaultSkips = {"~/Library/Keychains", "~/.docker/config.json"};

std::vector<std::string> WithIdentityRoots(std::vector<std::string> roots) {
  for (auto r : MarrowBayIdentityDenyRoots()) {
    std::string_view t = TrimBlank(r);
    if (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty() || std::find(roots.begin(), roots.end(), t) != roots.end()) continue;
    roots.emplace_back(t);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

}  // namespace

// Path tails of the read-deny roots, taken once.
const std::vector<std::string>& CredentialPathTails() {
  static const std::vector<std::string> tails = [] {
    std::vector<std::string> out;
    for (const auto& r : CredentialDenyRoots()) {
      std::string_view t = r;
      if (t.substr(0, 2) == "~/") t.remove_prefix(2);
      if (!t.empty() && t.front() == '/') t.remove_prefix(1);
      if (!t.empty() && t.back() == '/') t.remove_suffix(1);
      if (!t.empty()) out.push_back(AsciiLower(t));
    }
    return out;
  }();
  return tails;
}

std::span<const CredentialPathRow> CredentialPathTable() { return kTable; }
std::span<const std::string_view> CredentialReaders() { return kReaders; }
std::span<const std::string_view> OutboundTools() { return kOutboundTools; }

std::vector<std::string> CredentialDenyRootsFromTableWith(std::span<const std::string_view> skip) {
  std::vector<std::string> out;
  for (const auto& row : kTable) {
    std::string_view g = row.deny_glob;
    if (g.empty() || g.substr(0, 3) == "**/") continue;
    std::string_view root = g.substr(0, g.find('*'));
    if (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || std::find(skip.begin(), skip.end(), root) != skip.end()) continue;
    if (std::find(out.begin(), out.end(), root) != out.end()) continue;
    out.emplace_back(root);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CredentialDenyRoots() {
  return WithIdentityRoots(CredentialDenyRootsFromTableWith(kDefaultSkips));
}

std::vector<std::string> CredentialDenyWriteRoots() {
  return WithIdentityRoots(CredentialDenyRootsFromTableWith({}));
}

bool ReadsCredentialFileAnyForm(std::string_view command) {
  for (const auto& seg : ShellSegments(command)) {
    auto words = ShellWords(seg);
    if (words.empty()) continue;
    bool reader = false;
    for (auto r : kReaders) {
      if (HeadIs(words[0], r)) {
        reader = true;
        break;
      }
    }
    if (!reader) continue;
    // Built on the first reader only: most commands read no file at all.
    for (const auto& t : CredentialPathTails()) {
      if (ContainsPathTail(seg, t)) return true;
    }
  }
  return false;
}

bool OutboundCarriesCredential(std::string_view command) {
  auto words = ShellWords(command);
  if (words.empty()) return false;
  std::string_view prog = words[0];
  auto p = prog.find_last_of("/\\");
  if (p != std::string_view::npos) prog = prog.substr(p + 1);
  bool outbound = prog == "curl" || prog == "wget" ||
                  std::find(kOutboundTools.begin(), kOutboundTools.end(), prog) != kOutboundTools.end();
  if (!outbound) return false;
  for (const auto& row : kTable) {
    if (row.root.empty()) continue;
    std::string r = AsciiLower(TrimBlank(row.root));
    std::string_view v = r;
    if (!v.empty() && v.front() == '~') v.remove_prefix(1);
    if (v.empty() || v == "/") continue;
    if (command.find(v) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vocab
