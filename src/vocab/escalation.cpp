#include "vocab/escalation.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "vocab/credentials.h"
#include "vocab/probes.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

constexpr std::array<std::string_view, 8> kSearchTools = {"grep", "egrep", "fgrep", "rg",
                                                          "ripgrep", "ag", "ack", "ugrep"};
constexpr std::array<std::string_view, 6> kLoginVerbs = {"login", "logout", "adduser", "token", "auth", "signin"};
constexpr std::array<std::string_view, 49> kDevLoginTools = {
    "npm", "pnpm", "yarn", "gh", "hub", "docker", "podman", "aws", "gcloud", "az", "heroku", "vercel",
    "netlify", "flyctl", "fly", "railway", "cargo", "gem", "twine", "poetry", "dotnet", "nuget",
    "wrangler", "firebase", "supabase", "huggingface-cli", "hf", "doppler", "vault", "op", "bw",
    "kubectl", "oc", "helm", "codex", "claude", "gemini", "qwen", "kimi", "copilot", "eas", "expo",
    "fastlane", "sfdx", "sf", "stripe", "ngrok", "tailscale", "1password"};
constexpr std::array<std::string_view, 7> kLoginReadForms = {"status", "whoami", "list", "ls",
                                                             "--help", "-h", "setup-git"};
constexpr std::array<std::string_view, 9> kLoginSecretForms = {
    "token", "export", "print-token", "get-token", "access-token", "print-access-token",
    "print-identity-token", "get-login-password", "get-credentials"};
constexpr std::array<std::string_view, 2> kPublishVerbs = {"publish", "deploy"};
constexpr std::array<std::string_view, 46> kPublishTools = {
    "npm", "pnpm", "yarn", "cargo", "gem", "twine", "poetry", "dotnet", "nuget", "mvn", "gradle",
    "gradlew", "./gradlew", "sbt", "lerna", "nx", "changeset", "firebase", "gcloud", "az", "aws",
    "sam", "serverless", "sls", "wrangler", "vercel", "netlify", "heroku", "flyctl", "fly",
    "railway", "render", "cap", "capistrano", "kamal", "ansible-playbook", "fastlane", "eas",
    "expo", "gh", "hub", "goreleaser", "helm", "kubectl", "docker", "git"};
constexpr std::array<std::string_view, 4> kInstallBuildTools = {"make", "cmake", "ninja", "meson"};

Escalation Esc(std::string_view c) { return {CommandClass(c), true}; }

bool Escalates(std::string_view text, std::string_view c) {
  Escalation e = DevActionEscalated(text);
  return e.escalated && e.command_class.str() == c;
}

}  // namespace

Escalation DevActionEscalated(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2) return {};
  std::string_view base = BaseAfterSlash(w[0]);
  if (In(kSearchTools, base) && !ReadsCredentialFileAnyForm(text)) return {};
  std::size_t verb_at = 0;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') {
      verb_at = i;
      break;
    }
  }
  if (verb_at == 0) return {};
  std::string_view verb = w[verb_at];
  if (In(kLoginVerbs, verb)) {
    if (!In(kDevLoginTools, base)) return Esc(cls::kCredentialAccess);
    std::size_t i = verb_at + 1;
    while (i < w.size() && w[i][0] == '-' && w[i] != "--help" && w[i] != "-h") ++i;
    if (i < w.size()) {
      if (In(kLoginReadForms, w[i])) return Esc(cls::kReadOnly);
      if (In(kLoginSecretForms, w[i])) return Esc(cls::kCredentialAccess);
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == "--help" || w[j] == "-h") return Esc(cls::kReadOnly);
    }
    return Esc(cls::kDestructive);
  }
  if (In(kPublishVerbs, verb)) {
    if (In(kPublishTools, base)) return Esc(cls::kNetworkAccess);
    return {};
  }
  bool install_tool = In(kInstallBuildTools, base);
  if (install_tool) {
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == "install") return Esc(cls::kSysops);
    }
  }
  if (base == "cmake" || base == "ninja" || base == "meson") {
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == "--install") return Esc(cls::kSysops);
      if (w[j] == "--target" && j + 1 < w.size() && w[j + 1] == "install") return Esc(cls::kSysops);
    }
  }
  return {};
}

// Forms of developer and operations tools that print secrets: the program,
// its leading subcommand words, and the options of which one must be given
// ("" when the form prints them anyway).
struct SecretForm {
  std::string_view program, words, flags;
};
constexpr SecretForm kSecretForms[] = {
    {"gh", "auth status", "-t --show-token"},
    {"glab", "auth status", "-t --show-token"},
    {"kubectl", "config view", "--raw"},
    {"kubectl", "create token", ""},
    {"kubectl", "get secret", "-o --output"},
    {"kubectl", "get secrets", "-o --output"},
    {"pulumi", "stack export", "--show-secrets"},
    {"pulumi", "stack output", "--show-secrets"},
    {"pulumi", "config", "--show-secrets"},
    {"terraform", "state pull", ""},
    {"terraform", "output", "-json -raw"},
    {"terraform", "show", "-json"},
    {"tofu", "state pull", ""},
    {"aws", "configure get", ""},
    {"aws", "configure export-credentials", ""},
    {"aws", "sts get-session-token", ""},
    {"aws", "sts assume-role", ""},
    {"aws", "ecr get-login-password", ""},
    {"aws", "secretsmanager get-secret-value", ""},
    {"aws", "ssm get-parameter", "--with-decryption"},
    {"aws", "ssm get-parameters", "--with-decryption"},
    {"aws", "ssm get-parameters-by-path", "--with-decryption"},
    {"gcloud", "secrets versions access", ""},
    {"az", "account get-access-token", ""},
    {"az", "keyvault secret show", ""},
    {"vault", "read", ""},
    {"vault", "kv get", ""},
    {"op", "read", ""},
    {"op", "item get", ""},
    {"bw", "get", ""},
    {"secret-tool", "lookup", ""},
    {"pass", "show", ""},
    {"gopass", "show", ""},
    {"git", "credential fill", ""},
    {"git", "credential-store get", ""},
    {"heroku", "auth:token", ""},
    {"heroku", "config", ""},
    {"heroku", "config:get", ""},
    {"doppler", "secrets", ""},
    {"flyctl", "auth token", ""},
    {"fly", "auth token", ""},
};

bool PrintsSecret(std::string_view text) {
  auto w = ShellWords(text);
  if (w.empty()) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base.substr(0, 18) == "docker-credential-") return true;
  std::vector<std::string_view> positional;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') positional.push_back(w[i]);
  }
  for (const auto& f : kSecretForms) {
    if (base != f.program) continue;
    auto want = ShellWords(f.words);
    if (want.size() > positional.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < want.size() && match; ++k) {
      // "secret/name" names one secret too.
      match = positional[k] == want[k] || (k + 1 == want.size() && positional[k].substr(0, want[k].size() + 1) ==
                                                                         std::string(want[k]) + "/");
    }
    if (!match) continue;
    if (f.flags.empty()) return true;
    for (auto flag : ShellWords(f.flags)) {
      for (std::size_t i = 1; i < w.size(); ++i) {
        std::string_view a = w[i];
        if (a == flag || (a.size() > flag.size() && a.substr(0, flag.size()) == flag &&
                          (a[flag.size()] == '=' || flag.size() == 2))) {
          return true;
        }
      }
    }
  }
  return false;
}

bool MatchCredentialOrDevLogin(std::string_view text) {
  return OutboundCarriesCredential(text) || ReadsCredentialFileAnyForm(text) ||
         Escalates(text, cls::kCredentialAccess) || PrintsSecret(text);
}
bool MatchDevLoginDanger(std::string_view text) { return Escalates(text, cls::kDestructive); }
bool MatchDevLoginRead(std::string_view text) { return Escalates(text, cls::kReadOnly); }
bool MatchDevSysOpsInstall(std::string_view text) { return Escalates(text, cls::kSysops); }
bool MatchOutboundOrDevPublish(std::string_view text) {
  return OutboundTransfer(text) || Escalates(text, cls::kNetworkAccess);
}

bool MatchOwnershipChange(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  if (base == "chgrp" || base == "chown") return true;
  if (base != "chmod") return false;
  for (std::size_t j = 1; j < w.size(); ++j) {
    std::string_view a = w[j];
    if (a == "777" || (a.size() == 4 && a.substr(1) == "777")) return true;
  }
  return false;
}

}  // namespace vocab
