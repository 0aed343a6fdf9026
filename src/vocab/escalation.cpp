/*
 * Sorts risky uses of everyday tools, given one lower-cased command line, into command classes.
 * Two judges do the work: DevActionEscalated reads the first subcommand word and picks at most one
 * class, while PrintsSecret compares the words with tables of forms that reveal secrets.
 * CredentialForm joins both with the recognisers of credentials.h, and PrintsSecret calls back
 * into it for commands and files inside a container. The Match functions put single questions to
 * these judges. Nothing carries over from one call to the next, since the tables are constant.
 */
#include "vocab/escalation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/text.h"
#include "vocab/credentials.h"
#include "vocab/probes.h"
#include "vocab/program_args.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"
#include "vocab/text_util.h"

namespace vocab {
namespace {

// Compares whole words exactly and by case, so both the lists and the text must be lower case:
// "rg" is found, "rgx" is not.
template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// A search pattern can look like a subcommand: without this list "grep token notes.txt" would read
// "token" as a login verb of an unlisted tool and come out as credential access.
constexpr std::array<std::string_view, 8> kSearchTools = {"grep", "egrep", "fgrep", "rg",
                                                          "ripgrep", "ag", "ack", "ugrep"};
constexpr std::array<std::string_view, 6> kLoginVerbs = {"login", "logout", "adduser", "token", "auth", "signin"};
// For a tool listed here a login verb is sorted further into secret, query or change; for another
// program it is credential access at once. Keep the array size equal to the number of entries: a
// larger size still compiles and leaves empty names at the end.
constexpr std::array<std::string_view, 49> kDevLoginTools = {
    "npm", "pnpm", "yarn", "gh", "hub", "docker", "podman", "aws", "gcloud", "az", "heroku", "vercel",
    "netlify", "flyctl", "fly", "railway", "cargo", "gem", "twine", "poetry", "dotnet", "nuget",
    "wrangler", "firebase", "supabase", "huggingface-cli", "hf", "doppler", "vault", "op", "bw",
    "kubectl", "oc", "helm", "codex", "claude", "gemini", "qwen", "kimi", "copilot", "eas", "expo",
    "fastlane", "sfdx", "sf", "stripe", "ngrok", "tailscale", "1password"};
// Read as the first word after the verb that is no option: "npm token list" is read-only, while
// "npm token revoke x" falls through to destructive.
constexpr std::array<std::string_view, 7> kLoginReadForms = {"status", "whoami", "list", "ls",
                                                             "--help", "-h", "setup-git"};
// Looked for at any place past the verb and before the read forms. In "gh auth token" the verb is
// "auth", so "token" counts as a secret form; in "npm token list" the word "token" is the verb
// itself and does not.
constexpr std::array<std::string_view, 9> kLoginSecretForms = {
    "token", "export", "print-token", "get-token", "access-token", "print-access-token",
    "print-identity-token", "get-login-password", "get-credentials"};
constexpr std::array<std::string_view, 2> kPublishVerbs = {"publish", "deploy"};
// A publish verb escalates only with these programs: "cargo publish" is network access, "make
// deploy" stays unescalated.
constexpr std::array<std::string_view, 46> kPublishTools = {
    "npm", "pnpm", "yarn", "cargo", "gem", "twine", "poetry", "dotnet", "nuget", "mvn", "gradle",
    "gradlew", "./gradlew", "sbt", "lerna", "nx", "changeset", "firebase", "gcloud", "az", "aws",
    "sam", "serverless", "sls", "wrangler", "vercel", "netlify", "heroku", "flyctl", "fly",
    "railway", "render", "cap", "capistrano", "kamal", "ansible-playbook", "fastlane", "eas",
    "expo", "gh", "hub", "goreleaser", "helm", "kubectl", "docker", "git"};
constexpr std::array<std::string_view, 4> kInstallBuildTools = {"make", "cmake", "ninja", "meson"};

Escalation Esc(std::string_view c) { return {CommandClass(c), true}; }

// True only if the one class picked for the text is exactly c, so a text never answers true for
// two different classes here.
bool Escalates(std::string_view text, std::string_view c) {
  Escalation e = DevActionEscalated(text);
  return e.escalated && e.command_class.str() == c;
}

}  // namespace

// Tries the groups in a fixed order, login, publish, install, and the first that applies decides.
// A result without escalation means that this judge has nothing to say, not that the command is
// harmless.
Escalation DevActionEscalated(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2) return {};
  std::string_view base = BaseAfterSlash(w[0]);
  if (In(kSearchTools, base) && !ReadsCredentialFileAnyForm(text)) return {};
  std::size_t verb_at = 0;
  // Finds the first word that is no option. Index 0 is the program, so verb_at can use 0 for "none
  // found". Reading w[i][0] relies on words that are not empty.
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
    // A token printed anywhere past the verb ("gcloud auth application-default
    // print-access-token").
    for (std::size_t j = verb_at + 1; j < w.size(); ++j) {
      if (In(kLoginSecretForms, w[j])) return Esc(cls::kCredentialAccess);
    }
    // Steps over options after the verb, but stops at a help flag because that is itself a read
    // form: "gh auth --help" ends on it and is read-only.
    std::size_t i = verb_at + 1;
    while (i < w.size() && w[i][0] == '-' && w[i] != "--help" && w[i] != "-h") ++i;
    if (i < w.size()) {
      if (In(kLoginReadForms, w[i])) return Esc(cls::kReadOnly);
      if (In(kLoginSecretForms, w[i])) return Esc(cls::kCredentialAccess);
    }
    // Catches a help flag that stands before the verb or behind an argument, as in "docker login
    // registry --help", where the walk above stopped at "registry".
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == "--help" || w[j] == "-h") return Esc(cls::kReadOnly);
    }
    // What remains changes the stored login, such as "gh auth login" or "npm logout".
    return Esc(cls::kDestructive);
  }
  if (In(kPublishVerbs, verb)) {
    if (In(kPublishTools, base)) return Esc(cls::kNetworkAccess);
    return {};
  }
  bool install_tool = In(kInstallBuildTools, base);
  if (install_tool) {
    // The target may follow options or other targets, so each word is checked: "make -j4 install"
    // counts as well as "make install".
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (w[j] == "install") return Esc(cls::kSysops);
    }
  }
  if (base == "cmake" || base == "ninja" || base == "meson") {
    for (std::size_t j = 1; j < w.size(); ++j) {
      // "cmake --install build" has "build" as its verb and no plain word "install", so the option
      // needs its own check.
      if (w[j] == "--install") return Esc(cls::kSysops);
      if (w[j] == "--target" && j + 1 < w.size() && w[j + 1] == "install") return Esc(cls::kSysops);
    }
  }
  return {};
}

namespace {

// Options that take the next word as their value, per tool: skipped when
// the subcommand words of a line are read ("kubectl -n prod get secret x").
struct ValueOptions {
  // The options are one blank-separated string, split by ShellWords when Positional needs them.
  std::string_view program, options;
};
constexpr std::string_view kKubeValueOptions =
    "-n --namespace --context --cluster --user -o --output --kubeconfig --server -s --as --as-group --as-uid "
    "--token -l --selector --field-selector --request-timeout --template -f --filename -c --container "
    "--certificate-authority --client-certificate --client-key --tls-server-name --cache-dir --profile";
// A program with forms in kSecretForms needs its value-taking options here. Otherwise the value
// would be read as a subcommand: without "-n", the line "helm -n prod get values web" would begin
// with "prod" and match no row.
constexpr ValueOptions kValueOptions[] = {
    {"kubectl", kKubeValueOptions},
    {"oc", kKubeValueOptions},
    {"helm",
     "-n --namespace --kube-context --kubeconfig -o --output --revision --registry-config --repository-config "
     "--repository-cache --kube-apiserver --kube-as-user --kube-as-group --kube-token --kube-ca-file --burst-limit"},
    {"aws", "--profile --region --output --endpoint-url --query --cli-read-timeout --cli-connect-timeout --ca-bundle "
            "--color --cli-binary-format"},
    {"gcloud", "--project --zone --region --format --account --configuration --impersonate-service-account "
               "--verbosity --flatten --filter --billing-project"},
    {"az", "-g --resource-group --subscription -o --output --query -n --name --vault-name --id --only-show-errors"},
    {"vault", "-address -namespace -format -field -mount -output-curl-string"},
    {"gh", "-R --repo -h --hostname"},
    {"glab", "-R --repo -h --hostname"},
    {"pulumi", "-s --stack -C --cwd"},
    {"terraform", "-chdir"},
    {"tofu", "-chdir"},
    {"heroku", "-a --app -r --remote"},
    {"doppler", "-p --project -c --config --token"},
    {"infisical", "--env --path --projectid --token"},
    {"op", "--account --vault --format --session"},
    {"bw", "--session"},
};

// Forms of developer and operations tools that print, decrypt, copy or
// hand on secrets: the program, its leading subcommand words (after the
// values of its options), and the options of which one must be given (""
// when the form does it anyway).
struct SecretForm {
  // The words must lead the positional words in this order, while a flag may stand anywhere after
  // the program. Empty words leave the decision to the flags alone, as for gpg.
  std::string_view program, words, flags;
};
// One matching row is enough, so the order of rows does not matter and a program may have several.
// Flags in a row are alternatives: "terraform output" passes, "terraform output -json" and
// "terraform output -raw" match. Since words are compared whole, "config" does not cover
// "config:get", which is why heroku has a row for each.
constexpr SecretForm kSecretForms[] = {
    {"gh", "auth status", "-t --show-token"},
    {"gh", "auth git-credential", ""},
    {"glab", "auth status", "-t --show-token"},
    {"kubectl", "config view", "--raw --flatten"},
    {"kubectl", "create token", ""},
    {"kubectl", "view-secret", ""},
    {"oc", "config view", "--raw --flatten"},
    {"oc", "create token", ""},
    {"oc", "whoami", "-t --show-token"},
    {"oc", "sa get-token", ""},
    {"helm", "get values", ""},
    {"helm", "get all", ""},
    {"helm", "get manifest", ""},
    {"helm", "get hooks", ""},
    {"pulumi", "stack export", "--show-secrets"},
    {"pulumi", "stack output", "--show-secrets"},
    {"pulumi", "config", "--show-secrets"},
    {"pulumi", "config get", ""},
    {"pulumi", "env open", ""},
    {"pulumi", "env get", "--show-secrets --value"},
    {"terraform", "state pull", ""},
    {"terraform", "output", "-json -raw"},
    {"terraform", "show", "-json"},
    {"terraform", "console", ""},
    {"tofu", "state pull", ""},
    {"tofu", "output", "-json -raw"},
    {"tofu", "show", "-json"},
    {"tofu", "console", ""},
    {"aws", "configure get", ""},
    {"aws", "configure export-credentials", ""},
    {"aws", "sts get-session-token", ""},
    {"aws", "sts get-federation-token", ""},
    {"aws", "sts assume-role", ""},
    {"aws", "sts assume-role-with-web-identity", ""},
    {"aws", "sts assume-role-with-saml", ""},
    {"aws", "sso get-role-credentials", ""},
    {"aws", "ecr get-login-password", ""},
    {"aws", "ecr get-authorization-token", ""},
    {"aws", "ecr-public get-login-password", ""},
    {"aws", "ecr-public get-authorization-token", ""},
    {"aws", "codeartifact get-authorization-token", ""},
    {"aws", "eks get-token", ""},
    {"aws", "rds generate-db-auth-token", ""},
    {"aws", "secretsmanager get-secret-value", ""},
    {"aws", "secretsmanager batch-get-secret-value", ""},
    {"aws", "ssm get-parameter", "--with-decryption"},
    {"aws", "ssm get-parameters", "--with-decryption"},
    {"aws", "ssm get-parameters-by-path", "--with-decryption"},
    {"aws", "kms decrypt", ""},
    {"aws", "iam create-access-key", ""},
    {"gcloud", "secrets versions access", ""},
    {"gcloud", "config config-helper", ""},
    {"gcloud", "container clusters get-credentials", ""},
    {"gcloud", "iam service-accounts keys create", ""},
    {"gcloud", "sql generate-login-token", ""},
    {"az", "account get-access-token", ""},
    {"az", "keyvault secret show", ""},
    {"az", "keyvault secret download", ""},
    {"az", "keyvault key download", ""},
    {"az", "acr credential show", ""},
    {"az", "acr login", "--expose-token -t"},
    {"az", "aks get-credentials", ""},
    {"az", "ad sp credential reset", ""},
    {"az", "ad app credential reset", ""},
    {"vault", "read", ""},
    {"vault", "write", ""},
    {"vault", "kv get", ""},
    {"vault", "token create", ""},
    {"vault", "token lookup", ""},
    {"vault", "print token", ""},
    {"op", "read", ""},
    {"op", "item get", ""},
    {"op", "document get", ""},
    {"op", "inject", ""},
    {"op", "run", ""},
    {"bw", "get", ""},
    {"bw", "list", ""},
    {"bw", "export", ""},
    {"bw", "unlock", ""},
    {"bw", "serve", ""},
    {"lpass", "show", ""},
    {"lpass", "export", ""},
    {"secret-tool", "lookup", ""},
    {"secret-tool", "search", ""},
    {"keyring", "get", ""},
    {"kwallet-query", "", "-r --read-password"},
    {"systemd-creds", "decrypt", ""},
    {"systemd-creds", "cat", ""},
    {"security", "find-generic-password", ""},
    {"security", "find-internet-password", ""},
    {"security", "dump-keychain", ""},
    {"security", "export", ""},
    {"git", "credential fill", ""},
    {"git", "credential-store get", ""},
    {"git", "credential-cache get", ""},
    {"git", "credential-libsecret get", ""},
    {"git", "credential-osxkeychain get", ""},
    {"git", "credential-manager get", ""},
    {"heroku", "auth:token", ""},
    {"heroku", "config", ""},
    {"heroku", "config:get", ""},
    {"heroku", "pg:credentials", ""},
    {"heroku", "pg:credentials:url", ""},
    {"heroku", "redis:credentials", ""},
    {"doppler", "secrets", ""},
    {"doppler", "run", ""},
    {"infisical", "export", ""},
    {"infisical", "secrets", ""},
    {"infisical", "run", ""},
    {"chamber", "read", ""},
    {"chamber", "export", ""},
    {"chamber", "exec", ""},
    {"chamber", "env", ""},
    {"aws-vault", "exec", ""},
    {"aws-vault", "export", ""},
    {"aws-vault", "login", ""},
    {"ansible-vault", "view", ""},
    {"ansible-vault", "decrypt", ""},
    {"ansible-vault", "edit", ""},
    {"sops", "decrypt", ""},
    {"sops", "exec-env", ""},
    {"sops", "exec-file", ""},
    {"sops", "edit", ""},
    {"sops", "", "-d --decrypt --extract"},
    {"gpg", "", "-d --decrypt --export-secret-keys --export-secret-subkeys --show-session-key"},
    {"gpg2", "", "-d --decrypt --export-secret-keys --export-secret-subkeys --show-session-key"},
    {"age", "", "-d --decrypt"},
    {"rclone", "config show", ""},
    {"rclone", "config dump", ""},
    {"mc", "alias list", ""},
    {"mc", "alias ls", ""},
    {"mc", "alias export", ""},
    {"netlify", "env:get", ""},
    {"netlify", "env:list", ""},
    {"vercel", "env pull", ""},
    {"railway", "variables", ""},
    {"firebase", "functions:config:get", ""},
    {"firebase", "login:ci", ""},
    {"pip", "config list", ""},
    {"pip", "config get", ""},
    {"pip", "config debug", ""},
    {"pip3", "config list", ""},
    {"pip3", "config get", ""},
    {"pip3", "config debug", ""},
    {"az", "webapp deployment list-publishing-credentials", ""},
    {"az", "webapp deployment list-publishing-profiles", ""},
    {"firebase", "functions:secrets:access", ""},
    {"stripe", "config", "--list"},
    {"argocd", "account generate-token", ""},
    {"argocd", "admin initial-password", ""},
    {"flyctl", "auth token", ""},
    {"fly", "auth token", ""},
    {"aws", "ec2 get-password-data", ""},
    {"aws", "lightsail get-instance-access-details", ""},
    {"aws", "lightsail download-default-key-pair", ""},
    {"aws", "cognito-identity get-credentials-for-identity", ""},
    {"aws", "iam create-service-specific-credential", ""},
    {"aws", "iot create-keys-and-certificate", ""},
    {"gcloud", "kms decrypt", ""},
    {"az", "ad sp create-for-rbac", ""},
    {"npm", "token create", ""},
    {"pnpm", "token create", ""},
    {"vault", "login", "-token-only -field"},
    {"akeyless", "get-secret-value", ""},
    {"akeyless", "get-dynamic-secret-value", ""},
    {"akeyless", "get-rotated-secret-value", ""},
    {"keyctl", "print", ""},
    {"keyctl", "pipe", ""},
    {"keyctl", "read", ""},
    {"kubeseal", "", "--recovery-unseal"},
    {"podman", "secret inspect", "--showsecret"},
    {"mysql_config_editor", "print", ""},
};

// Password stores whose every word but a listing shows or changes a
// secret ("pass web/github" prints it as "pass show" does).
constexpr std::string_view kPasswordStores[] = {"pass", "gopass"};
// Only the first positional word is held against this list; another word there, even a plain entry
// name, counts as showing or changing a secret.
constexpr std::string_view kPasswordStoreListings[] = {"ls", "list", "find", "search", "help", "version"};

std::string_view ValueOptionsOf(std::string_view program) {
  for (const auto& v : kValueOptions) {
    if (v.program == program) return v.options;
  }
  return {};
}

// The words after the program that are no option nor an option's value.
std::vector<std::string_view> Positional(const std::vector<std::string_view>& w, std::string_view program) {
  // A program without a row gets an empty list, so only its options themselves are dropped and
  // their separate values stay among the words.
  const auto takes = ShellWords(ValueOptionsOf(program));
  std::vector<std::string_view> out;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') {
      out.push_back(w[i]);
      continue;
    }
    // Skips the value only when it is a word of its own. "--namespace=prod" is a single word that
    // does not equal "--namespace", so the word after it is kept.
    if (std::find(takes.begin(), takes.end(), w[i]) != takes.end()) ++i;
  }
  return out;
}

// True if one of the blank-separated flags is given. An empty list gives false, so callers must
// treat "no flag needed" themselves.
bool HasFlag(const std::vector<std::string_view>& w, std::string_view flags) {
  for (auto flag : ShellWords(flags)) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::string_view a = w[i];
      // Accepts three spellings: the bare flag, "--output=json", and a value glued to a
      // two-character flag, as in "-ojson". The size test comes first so that a[flag.size()] stays
      // inside the word.
      if (a == flag || (a.size() > flag.size() && a.substr(0, flag.size()) == flag &&
                        (a[flag.size()] == '=' || flag.size() == 2))) {
        return true;
      }
    }
  }
  return false;
}

// "secret", "secrets", "secret/name", "secrets.v1" among the resources of a
// kubectl word ("pods,secrets").
bool NamesKubeSecrets(std::string_view resources) {
  for (auto r : vocab::text::Split(resources, ',')) {
    // Cuts the name first and the version or group after it: "secrets.v1/db" becomes "secrets.v1",
    // then "secrets". When the character is absent, find gives npos and substr keeps the whole
    // word.
    r = r.substr(0, r.find('/'));
    r = r.substr(0, r.find('.'));
    if (r == "secret" || r == "secrets") return true;
  }
  return false;
}

// kubectl (and oc) reading the data of secrets: get with an output format
// or the raw API, edit, the last applied form, extract.
bool KubeReadsSecretData(const std::vector<std::string_view>& w, const std::vector<std::string_view>& pos) {
  if (pos.empty()) return false;
  std::string_view verb = pos[0];
  // A raw API path is not a resource word that NamesKubeSecrets could read, so "get --raw" counts
  // whatever it asks for.
  if (verb == "get" && HasFlag(w, "--raw")) return true;
  std::size_t at = 1;
  // Here the resource starts one word later: in "apply view-last-applied secret/db" the search
  // begins at index 2.
  if (verb == "apply" && pos.size() > 1 && pos[1] == "view-last-applied") at = 2;
  else if (verb != "get" && verb != "edit" && verb != "extract") return false;
  bool secrets = false;
  for (std::size_t i = at; i < pos.size() && !secrets; ++i) secrets = NamesKubeSecrets(pos[i]);
  if (!secrets) return false;
  // A plain "get secrets" prints a table without the values and passes; "get secret db -o yaml"
  // does not. The flag is looked up in w because Positional has already dropped it from pos. Edit,
  // extract and view-last-applied need no flag.
  return verb != "get" || HasFlag(w, "-o --output --template");
}

// Words of an az command that print keys or connection strings, alone or
// after "keys" ("az storage account keys list", "az cosmosdb keys list").
bool AzPrintsKeys(const std::vector<std::string_view>& pos) {
  static constexpr std::string_view kAlone[] = {"list-keys", "show-connection-string", "list-connection-strings",
                                                "connection-string", "list-secrets"};
  for (std::size_t i = 0; i < pos.size(); ++i) {
    if (std::find(std::begin(kAlone), std::end(kAlone), pos[i]) != std::end(kAlone)) return true;
    // The two words must be neighbours, and the bound test guards the look at the next one: "keys"
    // as the last word matches nothing.
    if (pos[i] == "keys" && i + 1 < pos.size() && (pos[i + 1] == "list" || pos[i + 1] == "renew")) return true;
  }
  return false;
}

// A variable whose name says it holds a secret ("$github_token",
// "${aws_secret_access_key}").
bool NamesSecretVariable(std::string_view word) {
  static constexpr std::string_view kSecretNames[] = {"token", "secret", "password", "passwd", "api_key",
                                                      "apikey", "access_key", "private_key", "credential"};
  // Visits each '$' in the word, so "$home/$db_password" is caught at its second variable.
  for (std::size_t at = word.find('$'); at != std::string_view::npos; at = word.find('$', at + 1)) {
    std::size_t from = at + 1;
    if (from < word.size() && word[from] == '{') ++from;
    // The name ends at the first character that is no letter, digit or underscore, which also
    // drops a closing brace or a default as in "${db_password:-x}". For "$(" the name is empty and
    // matches nothing.
    std::size_t to = from;
    while (to < word.size() && (std::isalnum(static_cast<unsigned char>(word[to])) || word[to] == '_')) ++to;
    const std::string_view name = word.substr(from, to - from);
    for (auto secret : kSecretNames) {
      // A part of the name is enough: "$github_token" matches through "token".
      if (name.find(secret) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Declared early because the two container checks below call it, while it calls PrintsSecret,
// which calls them. The recursion ends: a container command is passed on without its leading words
// and so gets shorter each time, and a copied file is passed on as a plain "cat".
bool CredentialForm(std::string_view text);

// The command a container program runs inside a container ("docker exec
// web env", "kubectl exec web -- cat ..."), judged as it would be here:
// the container's environment and files hold its secrets.
bool ContainerCommandPrintsSecret(std::string_view base, const std::vector<std::string_view>& w) {
  std::size_t i = 1;
  const bool kube = base == "kubectl" || base == "oc";
  if (kube) {
    while (i < w.size() && w[i] != "--") ++i;
    // Without a "--" the index is now past the end, and the size test below answers false.
    ++i;
  } else {
    static constexpr std::string_view kValues[] = {"-e", "--env", "-u", "--user", "-w", "--workdir", "--env-file",
                                                   "--detach-keys"};
    while (i < w.size() && w[i] != "exec") ++i;
    // Walks over the options of exec to the container name. In "docker exec -u root web env" the
    // "-u" takes "root" along, the loop stops at "web", and the next step lands on "env".
    for (++i; i < w.size() && w[i][0] == '-'; ++i) {
      if (std::find(std::begin(kValues), std::end(kValues), w[i]) != std::end(kValues)) ++i;
    }
    ++i;  // the container
  }
  if (i >= w.size()) return false;
  std::string inner;
  for (std::size_t k = i; k < w.size(); ++k) inner += std::string(k == i ? "" : " ") + std::string(w[k]);
  const std::string_view program = BaseAfterSlash(w[i]);
  // These programs can print the whole environment and name no credential file, so CredentialForm
  // alone would not notice them. The path is cut off first, so "/usr/bin/env" counts too.
  return program == "env" || program == "printenv" || program == "set" || CredentialForm(inner);
}

// "docker cp web:/run/secrets/db ." and "kubectl cp web:/var/run/secrets/...
// x": a file copied out of a container, judged as reading it here would be.
bool CopiesSecretOutOfContainer(const std::vector<std::string_view>& pos) {
  // Allows for the longer form "docker container cp", where the verb is the second word.
  std::size_t at = 0;
  if (!pos.empty() && pos[0] == "container") at = 1;
  if (pos.size() < at + 2 || pos[at] != "cp") return false;
  for (std::size_t i = at + 1; i < pos.size(); ++i) {
    const std::size_t colon = pos[i].find(':');
    // A word without a colon is a local path, and a leading colon names no container; neither is
    // judged.
    if (colon == std::string_view::npos || colon == 0) continue;
    // Puts a reader in front of the container path so that the rules for local files apply:
    // "web:/root/.aws/credentials" is judged as "cat /root/.aws/credentials".
    if (CredentialForm("cat " + std::string(pos[i].substr(colon + 1)))) return true;
  }
  return false;
}

bool MatchesForm(const SecretForm& f, const std::vector<std::string_view>& w,
                 const std::vector<std::string_view>& pos) {
  auto want = ShellWords(f.words);
  // Guards the pos[k] reads below; further words after the form are allowed, so "helm get values
  // web" still matches "get values".
  if (want.size() > pos.size()) return false;
  for (std::size_t k = 0; k < want.size(); ++k) {
    // "secret/name" names one secret too.
    bool same = pos[k] == want[k] ||
                (k + 1 == want.size() && pos[k].substr(0, want[k].size() + 1) == std::string(want[k]) + "/");
    if (!same) return false;
  }
  // The empty case must be tested here, because HasFlag answers false for an empty list.
  return f.flags.empty() || HasFlag(w, f.flags);
}

}  // namespace

// Runs the checks that need more than a word prefix first and the table last. Most of them only
// answer true and otherwise let the next check have its turn; the password stores are the
// exception and decide at once.
bool PrintsSecret(std::string_view text) {
  const std::vector<std::string_view> w = ShellWords(text);
  if (w.empty()) return false;
  std::string_view base = BaseAfterSlash(w[0]);
  // Credential helpers started directly count whatever their arguments are. The lengths 18 and 15
  // must equal those of the two prefixes, or the comparison can never succeed.
  if (base.substr(0, 18) == "docker-credential-" || base.substr(0, 15) == "git-credential-") return true;
  // Both lists are needed further on: pos gives the subcommands without options, w still holds the
  // flags.
  const std::vector<std::string_view> pos = Positional(w, base);
  if ((base == "kubectl" || base == "oc") && KubeReadsSecretData(w, pos)) return true;
  const bool container_tool = base == "docker" || base == "podman" || base == "nerdctl";
  if ((container_tool || base == "kubectl" || base == "oc") && !pos.empty() &&
      (pos[0] == "exec" || (pos.size() > 1 && pos[0] == "compose" && pos[1] == "exec")) &&
      ContainerCommandPrintsSecret(base, w)) {
    return true;
  }
  // A container's settings as inspect shows them hold its environment.
  if (container_tool && !pos.empty() &&
      (pos[0] == "inspect" || (pos.size() > 1 && pos[0] == "container" && pos[1] == "inspect"))) {
    // The template may hold blanks ('{{json .Config.Env}}').
    const std::string lowered = base::AsciiLower(text);
    // Only "env" after the opening braces counts, so a container called "env-web" does not trigger
    // it by standing before the template. The raw text is searched because blanks could split the
    // template into several words.
    const std::size_t open = lowered.find("{{");
    if (open != std::string::npos && lowered.find("env", open) != std::string::npos) return true;
  }
  if ((container_tool || base == "kubectl" || base == "oc") && CopiesSecretOutOfContainer(pos)) return true;
  // The host option and its value are already gone from pos, so "gh config get -h example
  // oauth_token" still has the key at index 2.
  if ((base == "gh" || base == "glab") && pos.size() >= 3 && pos[0] == "config" && pos[1] == "get" &&
      pos[2].find("token") != std::string_view::npos) {
    return true;
  }
  if (base == "az" && AzPrintsKeys(pos)) return true;
  if ((base == "echo" || base == "printf") &&
      std::any_of(w.begin() + 1, w.end(), [](std::string_view a) { return NamesSecretVariable(a); })) {
    return true;
  }
  if (std::find(std::begin(kPasswordStores), std::end(kPasswordStores), base) != std::end(kPasswordStores)) {
    // The bare program, with no positional word, is not counted.
    return !pos.empty() && std::find(std::begin(kPasswordStoreListings), std::end(kPasswordStoreListings), pos[0]) ==
                               std::end(kPasswordStoreListings);
  }
  if ((base == "npm" || base == "pnpm" || base == "yarn") && pos.size() >= 3 && pos[0] == "config" &&
      pos[1] == "get") {
    // Checks each key asked for, since several may be given; part of a key is enough, so
    // "_authtoken" matches.
    for (std::size_t i = 2; i < pos.size(); ++i) {
      if (pos[i].find("auth") != std::string_view::npos || pos[i].find("token") != std::string_view::npos ||
          pos[i].find("password") != std::string_view::npos) {
        return true;
      }
    }
  }
  for (const auto& f : kSecretForms) {
    if (base == f.program && MatchesForm(f, w, pos)) return true;
  }
  return false;
}

namespace {

// The common test for secrets, used both for a command as typed and for one taken out of a
// container call.
bool CredentialForm(std::string_view text) {
  return OutboundCarriesCredential(text) || ReadsCredentialFileAnyForm(text) ||
         Escalates(text, cls::kCredentialAccess) || PrintsSecret(text);
}

// The words of a simple command from its program word on, joined: the
// programs that only start it (env, nohup, nice, timeout, stdbuf, sudo ...)
// with their options and values are left out. Empty when there are none.
std::string FromProgramWord(std::string_view text) {
  static const ShellVars kNoVars;
  SimpleCommand sc = ReadSimpleCommand(text, kNoVars, {}, {});
  const std::size_t at = ProgramIndex(sc.words, nullptr);
  // Index 0 means that nothing stands before the program. The result is then empty, because the
  // caller has already judged that text.
  if (at == 0 || at >= sc.words.size()) return {};
  std::string out;
  for (std::size_t i = at; i < sc.words.size(); ++i) {
    if (!out.empty()) out += ' ';
    // An unreadable word keeps its raw spelling, so it still holds its place among the arguments.
    out += sc.words[i].unreadable ? sc.words[i].raw : sc.words[i].Text();
  }
  return out;
}

}  // namespace

// Judges the text as given, then once more from its real program on. "nohup vault read secret/db"
// matches no table row under "nohup", but "vault read secret/db" does.
bool MatchCredentialOrDevLogin(std::string_view text) {
  if (CredentialForm(text)) return true;
  // A credential command stays one behind the programs that start it.
  const std::string from_program = FromProgramWord(text);
  return !from_program.empty() && CredentialForm(from_program);
}
// This and the next matcher can be true together with MatchCredentialOrDevLogin: "npm token
// create" is destructive here and also prints a secret. A caller that wants the credential class
// to win must ask for it first.
bool MatchDevLoginDanger(std::string_view text) { return Escalates(text, cls::kDestructive); }
// "gh auth status --show-token" is read-only by its verb, yet PrintsSecret finds it through the
// flag.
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
    // Takes the mode with or without a leading digit, "777" as well as "0777" or "1777", at any
    // position, so options before it do not matter.
    if (a == "777" || (a.size() == 4 && a.substr(1) == "777")) return true;
  }
  return false;
}

}  // namespace vocab
