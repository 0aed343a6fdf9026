/*
 * Classifies the command line of a package, service, container or cloud tool as read-only, build
 * or test, sysops or system modification. Parse splits the text and finds the tool's row in the
 * constant table kFamilies. ClassifyOpsCLI then tests that row's lists in a fixed order, changing
 * operations before reading ones, and falls back to a per-tool default. The yes/no functions and
 * the target finder build on that verdict, while the deny rules and the list of program names come
 * straight from the table. Nothing here changes at run time, so calls share no mutable state.
 */
#include "vocab/ops_families.h"

#include <span>

#include "vocab/command_env.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

// Where PrefixMatch and ReadPrefixMatch look for an operation among the positional words: at the
// first word, from the second word on, or at any word. With kFlagsOnly a call is read-only unless
// a modify or sysops entry or an assignment matched. ListMatch does not consult the mode, so
// modify and sysops entries match at any position.
enum class Mode { kLeading, kAfterService, kAnywhere, kFlagsOnly };
using List = std::span<const std::string_view>;

// Deduces the array length, so a list can grow without a count to update. The span only points at
// the array, which therefore has to live as long as the table; the constexpr arrays at namespace
// scope do. Rows write {} for a list with no entries.
template <std::size_t N>
constexpr List L(const std::string_view (&a)[N]) {
  return List(a, N);
}

// One tool with its lists of operations. The rows of kFamilies fill these fields by position, so a
// field that is moved or inserted here shifts the meaning of each row. Entries are lower case and
// may hold several words, which must then stand next to each other in the command.
struct OpsFamily {
  std::string_view name;
  List aliases;
  Mode mode;
  // The verdict when no positional word is left and no changing entry matched: `systemctl` alone
  // is read-only, while `crontab` alone goes on to Fallback.
  bool bare_is_read;
  List read_subcommands;
  // Beginnings of an operation word rather than whole words, so `describe-` covers
  // `describe-instances`.
  List read_prefixes;
  // Gives the build or test class, and is tried before the read lists.
  List local_subcommands;
  // Tried before all other lists. In kLeading and kFlagsOnly rows these entries also become deny
  // rules.
  List modify_subcommands;
  List sysops_subcommands;
  // Used only for deny rules, never by ClassifyOpsCLI, so an entry that should also change the
  // class needs a counterpart in another list.
  List deny_forms;
  // Options that take the next word as their value. Positionals skips that word, so it cannot pass
  // for an operation or a target.
  List value_options;
  // An argument with `=` in it counts as a change; among the rows only nvram sets this.
  bool assignment_modifies;
  // Consulted only in Fallback, after all the other lists have failed to match.
  List read_flags;
  // Picks the class of an operation that no list knows: sysops when true, system modification when
  // false.
  bool unknown_is_sysops;
};

// clang-format off
constexpr std::string_view k0_read[] = {"list", "ls", "info", "abv", "search", "deps", "uses", "doctor", "dr", "config", "outdated", "leaves", "desc", "home", "homepage", "options", "log", "missing", "which-formula", "tap-info", "shellenv", "commands", "help", "--version", "--prefix", "--cellar", "--repository", "--caskroom", "--cache", "analytics", "bundle list", "bundle check", "services list", "services info"};
constexpr std::string_view k0_sysops[] = {"install", "uninstall", "remove", "rm", "reinstall", "upgrade", "update", "up", "tap", "untap", "link", "ln", "unlink", "pin", "unpin", "cleanup", "autoremove", "services", "postinstall", "bundle", "cask", "migrate", "vendor-install"};
constexpr std::string_view k1_aliases[] = {"apt", "apt-cache"};
constexpr std::string_view k1_read[] = {"list", "search", "show", "showpkg", "policy", "depends", "rdepends", "madison", "changelog", "check", "help", "--version", "-v", "stats", "dump", "pkgnames"};
constexpr std::string_view k1_sysops[] = {"install", "reinstall", "remove", "purge", "autoremove", "autopurge", "update", "upgrade", "full-upgrade", "dist-upgrade", "clean", "autoclean", "build-dep", "source", "download", "satisfy", "edit-sources", "hold", "unhold"};
constexpr std::string_view k2_aliases[] = {"dnf"};
// `history` is listed only together with its second word, so `yum history list` is read-only and
// `yum history undo 5` is sysops. A plain `yum history` matches neither and falls back to sysops.
constexpr std::string_view k2_read[] = {"list", "info", "search", "provides", "whatprovides", "deplist", "repolist", "repoquery", "check", "check-update", "history list", "help", "--version"};
constexpr std::string_view k2_sysops[] = {"install", "reinstall", "remove", "erase", "autoremove", "update", "upgrade", "downgrade", "clean", "makecache", "groupinstall", "groupremove", "swap", "module", "config-manager", "history undo", "history redo", "history rollback"};
// Flags are compared as whole words, so each combined spelling needs its own entry. `-ss` is left
// out: `pacman -Ss vim`, once lower-cased, matches nothing here and stays read-only under
// kFlagsOnly.
constexpr std::string_view k3_sysops[] = {"-s", "-u", "-r", "-rs", "-rns", "-syu", "-syyu", "-sy", "-sc", "-scc", "-d", "--sync", "--remove", "--upgrade", "--database"};
constexpr std::string_view k4_read[] = {"list", "info", "find", "search", "version", "changes", "tasks", "services", "logs", "known", "help", "--version"};
constexpr std::string_view k4_sysops[] = {"install", "remove", "refresh", "revert", "enable", "disable", "start", "stop", "restart", "connect", "disconnect", "set", "unset", "alias", "unalias", "switch", "download", "ack", "prefer"};
constexpr std::string_view k5_read[] = {"list", "installed", "outdated", "search", "info", "deps", "rdeps", "dependents", "variants", "contents", "provides", "echo", "version", "help", "notes", "cat", "dir", "file", "log"};
constexpr std::string_view k5_sysops[] = {"install", "uninstall", "upgrade", "selfupdate", "sync", "activate", "deactivate", "clean", "reclaim", "select", "load", "unload", "reload", "setrequested", "unsetrequested"};
constexpr std::string_view k6_sysops[] = {"-e", "-r", "-i"};
constexpr std::string_view k6_rflags[] = {"-l"};
constexpr std::string_view k7_sysops[] = {"-s"};
// `nginx -t` has no positional words and is not a bare read, so it reaches Fallback, where this
// list makes it read-only. Plain `nginx` finds no flag there and becomes sysops.
constexpr std::string_view k7_rflags[] = {"-t", "-v", "-h", "-?"};
constexpr std::string_view k8_read[] = {"status", "show", "version", "--version", "help", "--help"};
constexpr std::string_view k8_sysops[] = {"enable", "disable", "reload", "reset", "default", "logging", "allow", "deny", "reject", "limit", "delete", "insert", "prepend", "route", "app"};
constexpr std::string_view k9_sysops[] = {"-e", "-d", "-f", "-t", "-k", "-x", "-o", "-n"};
// `-s` stands here and among the read flags. In `pfctl -s rules` the word `rules` is skipped as a
// value, no sysops flag matches, and Fallback then finds `-s` and answers read-only.
constexpr std::string_view k9_vopts[] = {"-s", "-t", "-a", "-i", "-p"};
constexpr std::string_view k9_rflags[] = {"-s", "-sr", "-sa", "-sn", "-si", "-ss", "-sl", "-sm", "-st", "-v", "-vv", "-h"};
constexpr std::string_view k10_aliases[] = {"ip6tables", "nft"};
// Lower-casing makes `-N` equal to `-n` and `-P` equal to `-p`, so new-chain and policy appear
// only in their long form. Adding `-n` would turn `iptables -L -n` into sysops. `iptables -P INPUT
// DROP` is still sysops, through Fallback.
constexpr std::string_view k10_sysops[] = {"-a", "--append", "-i", "--insert", "-d", "--delete", "-r", "--replace", "-f", "--flush", "--delete-chain", "--new-chain", "-e", "--rename-chain", "--policy", "-z", "--zero", "add", "delete", "flush", "insert", "replace"};
// Read flags are compared with every argument, not just those with a dash, which is how the plain
// word `list` makes `nft list ruleset` read-only. The joined flags are spelled out in each order
// because no flag cluster is taken apart.
constexpr std::string_view k10_rflags[] = {"-l", "-s", "--list", "--list-rules", "-nl", "-vl", "-nvl", "-vnl", "-ln", "-lv", "-lnv", "-lvn", "list"};
constexpr std::string_view k11_read[] = {"certificates", "show_account", "plugins", "help", "--version", "--help"};
constexpr std::string_view k11_sysops[] = {"certonly", "run", "renew", "revoke", "delete", "enhance", "install", "register", "update_account", "unregister", "reconfigure", "rollback"};
constexpr std::string_view k12_read[] = {"status", "show", "cat", "help", "is-active", "is-enabled", "is-failed", "is-system-running", "get-default", "show-environment", "list-units", "list-unit-files", "list-timers", "list-sockets", "list-jobs", "list-dependencies", "list-machines", "list-paths", "list-automounts", "list-devices"};
constexpr std::string_view k12_sysops[] = {"start", "stop", "restart", "try-restart", "reload", "reload-or-restart", "force-reload", "enable", "disable", "mask", "unmask", "isolate", "kill", "daemon-reload", "daemon-reexec", "edit", "set-property", "set-default", "reset-failed", "poweroff", "reboot", "halt", "kexec", "suspend", "hibernate", "hybrid-sleep", "switch-root", "link", "revert", "preset", "preset-all", "add-wants", "add-requires", "set-environment", "unset-environment", "import-environment", "emergency", "rescue", "default", "exit"};
// FlagMatches also accepts a value after `=`, so `--vacuum-size=1g` is a change, while `journalctl
// -u ssh` matches nothing and is read-only.
constexpr std::string_view k13_modify[] = {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--sync", "--relinquish-var", "--setup-keys", "--smart-relinquish-var"};
// The service name comes before the verb, as in `service nginx status`, so the row uses kAnywhere;
// a match on the first word would see only `nginx`.
constexpr std::string_view k14_read[] = {"status"};
constexpr std::string_view k14_sysops[] = {"start", "stop", "restart", "reload", "force-reload", "try-restart"};
constexpr std::string_view k15_read[] = {"list", "print", "print-disabled", "procinfo", "blame", "examine", "dumpstate", "dumpjpcategory", "error", "help", "hostinfo", "resolveport", "managerpid", "manageruid", "managername", "getenv", "variant", "version"};
constexpr std::string_view k15_sysops[] = {"load", "unload", "bootstrap", "bootout", "enable", "disable", "kickstart", "start", "stop", "remove", "submit", "setenv", "unsetenv", "config", "reboot", "kill", "attach", "debug", "limit"};
// `apfs` counts as reading only when followed by `list`. Any other apfs operation matches no entry
// and falls back to system modification.
constexpr std::string_view k16_read[] = {"list", "info", "activity", "apfs list", "listfilesystems"};
constexpr std::string_view k16_modify[] = {"erasedisk", "erasevolume", "eraseoptical", "zerodisk", "randomdisk", "securerase", "partitiondisk", "reformat", "repairdisk", "repairvolume", "resizevolume", "mount", "mountdisk", "unmount", "unmountdisk", "eject", "enablejournal", "disablejournal", "rename", "appleraid", "corestorage"};
constexpr std::string_view k17_read[] = {"status", "netboot list"};
constexpr std::string_view k17_modify[] = {"enable", "disable", "clear", "authenticated-root"};
constexpr std::string_view k18_modify[] = {"-d", "-c", "-f"};
constexpr std::string_view k20_aliases[] = {"docker-compose"};
// `docker compose ps` needs the two-word entry, while the alias form `docker-compose ps` has no
// `compose` word and matches the plain `ps`.
constexpr std::string_view k20_read[] = {"ps", "images", "inspect", "logs", "version", "info", "top", "compose version", "compose --version", "compose --help", "compose help", "buildx version", "context show", "system version", "stats", "diff", "port", "history", "events", "search", "network ls", "network inspect", "volume ls", "volume inspect", "system df", "system info", "context ls", "context inspect", "image ls", "image inspect", "container ls", "container inspect", "compose ps", "compose logs", "compose config", "compose top", "compose images", "compose ls"};
constexpr std::string_view k20_local[] = {"build", "buildx", "compose build", "pull", "compose pull", "save", "load", "tag", "run", "create", "compose up", "compose down", "compose restart", "compose stop", "compose start", "push", "login", "logout"};
constexpr std::string_view k20_sysops[] = {"restart", "stop", "start", "kill", "exec", "update", "cp", "network connect", "network disconnect", "pause", "unpause", "rename", "container restart", "container stop", "container start", "container kill"};
constexpr std::string_view k20_rflags[] = {"--version", "-v", "--help", "-h"};
constexpr std::string_view k21_read[] = {"get", "describe", "logs", "top", "explain", "api-resources", "api-versions", "version", "cluster-info", "diff", "events", "options", "completion", "config view", "config current-context", "config get-contexts", "config get-clusters", "config get-users", "auth can-i", "rollout status", "rollout history"};
constexpr std::string_view k21_local[] = {"kustomize"};
// `secret` matches at any position and before the read list, so `kubectl get secret db` is a
// system modification although it starts with `get`. `kubectl create secret` likewise never
// reaches the sysops entry `create`.
constexpr std::string_view k21_modify[] = {"delete", "secret", "secrets"};
constexpr std::string_view k21_sysops[] = {"apply", "create", "edit", "patch", "replace", "scale", "autoscale", "drain", "cordon", "uncordon", "taint", "label", "annotate", "set", "expose", "run", "exec", "attach", "port-forward", "cp", "proxy", "certificate", "wait", "set-context", "use-context", "set-credentials", "set-cluster", "delete-context", "delete-cluster", "unset"};
// Deny rules are written as the start of a command, so the verb has to be part of the entry; the
// word `secret` alone would not cover `kubectl get secret`.
constexpr std::string_view k21_deny[] = {"get secret", "get secrets", "describe secret", "describe secrets"};
// In `kubectl -n secret get pods` the namespace is skipped and the call is read-only. If `-n` were
// missing here, `secret` would count as a positional word and match the modify list.
constexpr std::string_view k21_vopts[] = {"-n", "--namespace", "--context", "--cluster", "--user", "-o", "--output", "--kubeconfig", "--server", "--as", "--as-group", "--token", "-l", "--selector", "--field-selector", "--request-timeout"};
constexpr std::string_view k22_read[] = {"list", "ls", "status", "get", "show", "search", "history", "version", "template", "lint", "env", "inspect", "verify", "repo list", "plugin list", "plugin ls", "dependency list", "dependency ls"};
constexpr std::string_view k22_local[] = {"package", "create", "dependency build", "dependency update"};
constexpr std::string_view k22_modify[] = {"uninstall", "delete", "push", "login", "logout", "registry", "repo add", "repo remove", "repo rm", "repo update", "repo index", "plugin install", "plugin uninstall", "plugin update"};
constexpr std::string_view k22_sysops[] = {"install", "upgrade", "rollback"};
constexpr std::string_view k22_vopts[] = {"-n", "--namespace", "--kube-context", "--kubeconfig", "-o", "--output"};
constexpr std::string_view k23_read[] = {"plan", "show", "validate", "output", "version", "providers", "graph", "console", "metadata", "state list", "state show", "state pull", "workspace list", "workspace show", "test"};
constexpr std::string_view k23_local[] = {"fmt", "init", "get", "providers lock", "providers mirror"};
constexpr std::string_view k23_modify[] = {"destroy", "taint", "untaint", "refresh", "login", "logout", "force-unlock", "state rm", "state mv", "state push", "state replace-provider", "workspace new", "workspace delete", "workspace select"};
constexpr std::string_view k23_sysops[] = {"apply", "import"};
constexpr std::string_view k23_vopts[] = {"-chdir", "--chdir"};
constexpr std::string_view k24_read[] = {"preview", "about", "version", "whoami", "logs", "stack ls", "stack list", "stack output", "stack history", "stack graph", "stack export", "config get", "plugin ls", "plugin list", "policy ls", "policy list"};
constexpr std::string_view k24_modify[] = {"up", "destroy", "refresh", "import", "new", "cancel", "login", "logout", "config set", "config rm", "stack rm", "stack init", "stack select", "state delete", "plugin install", "plugin rm"};
constexpr std::string_view k25_read[] = {"ls", "list", "help", "scan", "query", "select", "wait"};
// Compared with the word after the service: `aws ec2 describe-instances` has the positional words
// `ec2` and `describe-instances`, and the second one starts with `describe-`.
constexpr std::string_view k25_readp[] = {"describe-", "list-", "get-", "head-", "lookup-", "search-", "batch-get-", "check-", "estimate-", "preview-", "simulate-", "test-", "validate-", "view-"};
// Several entries begin with `get-`, which is also a read prefix. They take effect because this
// list is tried first, so `get-secret-value` is a change while `get-object` stays a read.
// `secretsmanager` and `kms` are services, so every operation under them counts as a change.
constexpr std::string_view k25_modify[] = {"cp", "mv", "rm", "sync", "rb", "mb", "presign", "website", "secretsmanager", "kms", "get-session-token", "get-federation-token", "get-secret-value", "get-parameter", "get-parameters", "get-parameters-by-path", "get-credentials", "get-authorization-token", "get-login-password", "get-credential-report"};
// Each entry begins with the service, since the modify list of a kAfterService row holds bare
// operations and is not turned into deny rules.
constexpr std::string_view k25_deny[] = {"s3 rm", "s3 rb", "s3 mv", "s3 sync", "s3 cp", "secretsmanager", "kms"};
// A missing option here shifts the position of the operation. Without `--profile`, `aws --profile
// dev s3 ls` would have `dev` as its service and `s3` as its operation, and would fall back to
// system modification.
constexpr std::string_view k25_vopts[] = {"--profile", "--region", "--output", "--endpoint-url", "--query", "--cli-read-timeout", "--cli-connect-timeout"};
constexpr std::string_view k26_read[] = {"list", "describe", "get", "get-value", "get-iam-policy", "versions", "version", "info", "status", "show", "read", "tail"};
// Several read words are also names of resource groups: in `gcloud secrets versions add` the read
// entry `versions` is present, but `add` is found first because the modify list is tried before
// it.
constexpr std::string_view k26_modify[] = {"create", "delete", "update", "add", "remove", "set", "deploy", "ssh", "scp", "start", "stop", "reset", "import", "restore", "promote", "rollback", "enable", "disable", "login", "revoke", "add-iam-policy-binding", "remove-iam-policy-binding", "set-iam-policy", "print-access-token", "print-identity-token", "activate-service-account", "detach", "attach", "migrate"};
constexpr std::string_view k26_vopts[] = {"--project", "--zone", "--region", "--format", "--account", "--configuration"};
constexpr std::string_view k27_read[] = {"list", "show", "exists", "version", "check-name", "list-locations", "list-skus", "list-sizes", "list-usage"};
// Holds names of secret-bearing groups as well as verbs, so `az keyvault secret show` is a system
// modification despite its `show`.
constexpr std::string_view k27_modify[] = {"create", "delete", "update", "set", "start", "stop", "restart", "deploy", "invoke", "purge", "reset", "add", "remove", "login", "logout", "get-access-token", "keys", "secret", "secrets", "connection-string", "publish-profile", "download", "upload", "import", "export", "move", "assign"};
constexpr std::string_view k27_vopts[] = {"-g", "--resource-group", "--subscription", "-o", "--output", "--query", "-n", "--name"};
constexpr std::string_view k28_read[] = {"ls", "list", "inspect", "logs", "whoami", "teams", "projects ls", "domains ls", "certs ls", "dns ls", "help", "--version"};
constexpr std::string_view k28_modify[] = {"deploy", "deploy --prod", "rm", "remove", "promote", "rollback", "alias", "link", "pull", "env", "secrets", "build", "dev", "redeploy", "login", "logout", "git"};
constexpr std::string_view k29_read[] = {"status", "sites:list", "api", "logs", "watch", "help"};
constexpr std::string_view k29_modify[] = {"deploy", "delete", "unlink", "link", "init", "dev", "env:set", "env:import", "env:unset", "functions:invoke", "login", "logout", "sites:create", "sites:delete", "env"};
constexpr std::string_view k30_read[] = {"logs", "ps", "releases", "apps", "info", "status", "domains", "addons", "whoami", "maintenance", "help", "--version"};
// A word such as `ps:scale` is compared whole; neither `ps` nor `scale` matches it. Each form with
// a colon therefore needs its own entry.
constexpr std::string_view k30_modify[] = {"run", "restart", "scale", "destroy", "create", "rollback", "login", "logout", "pg:reset", "pg:psql", "apps:destroy", "apps:create", "ps:scale", "maintenance:on", "maintenance:off", "config", "config:set", "config:get", "config:unset", "auth:token", "authorizations"};
constexpr std::string_view k31_aliases[] = {"fly"};
constexpr std::string_view k31_read[] = {"status", "logs", "list", "ls", "info", "apps list", "apps ls", "releases", "version", "help", "checks list"};
constexpr std::string_view k31_modify[] = {"deploy", "destroy", "scale", "restart", "ssh", "secrets", "machine", "machines", "launch", "apps destroy", "apps create", "auth", "postgres", "volumes"};
constexpr std::string_view k32_aliases[] = {"sls"};
constexpr std::string_view k32_read[] = {"info", "logs", "print", "help", "--version", "metrics"};
constexpr std::string_view k32_modify[] = {"deploy", "remove", "invoke", "rollback", "create", "login", "logout"};
constexpr OpsFamily kFamilies[] = {
    {"brew", {}, Mode::kLeading, true, L(k0_read), {}, {}, {}, L(k0_sysops), {}, {}, false, {}, true},
    {"apt-get", L(k1_aliases), Mode::kLeading, true, L(k1_read), {}, {}, {}, L(k1_sysops), {}, {}, false, {}, true},
    {"yum", L(k2_aliases), Mode::kLeading, true, L(k2_read), {}, {}, {}, L(k2_sysops), {}, {}, false, {}, true},
    {"pacman", {}, Mode::kFlagsOnly, false, {}, {}, {}, {}, L(k3_sysops), {}, {}, false, {}, false},
    {"snap", {}, Mode::kLeading, true, L(k4_read), {}, {}, {}, L(k4_sysops), {}, {}, false, {}, true},
    {"port", {}, Mode::kLeading, true, L(k5_read), {}, {}, {}, L(k5_sysops), {}, {}, false, {}, true},
    {"crontab", {}, Mode::kLeading, false, {}, {}, {}, {}, L(k6_sysops), {}, {}, false, L(k6_rflags), true},
    {"nginx", {}, Mode::kLeading, false, {}, {}, {}, {}, L(k7_sysops), {}, {}, false, L(k7_rflags), true},
    {"ufw", {}, Mode::kLeading, true, L(k8_read), {}, {}, {}, L(k8_sysops), {}, {}, false, {}, true},
    {"pfctl", {}, Mode::kLeading, false, {}, {}, {}, {}, L(k9_sysops), {}, L(k9_vopts), false, L(k9_rflags), true},
    {"iptables", L(k10_aliases), Mode::kLeading, false, {}, {}, {}, {}, L(k10_sysops), {}, {}, false, L(k10_rflags), true},
    {"certbot", {}, Mode::kLeading, false, L(k11_read), {}, {}, {}, L(k11_sysops), {}, {}, false, {}, true},
    {"systemctl", {}, Mode::kLeading, true, L(k12_read), {}, {}, {}, L(k12_sysops), {}, {}, false, {}, false},
    {"journalctl", {}, Mode::kFlagsOnly, false, {}, {}, {}, L(k13_modify), {}, {}, {}, false, {}, false},
    {"service", {}, Mode::kAnywhere, true, L(k14_read), {}, {}, {}, L(k14_sysops), {}, {}, false, {}, false},
    {"launchctl", {}, Mode::kLeading, true, L(k15_read), {}, {}, {}, L(k15_sysops), {}, {}, false, {}, false},
    {"diskutil", {}, Mode::kLeading, false, L(k16_read), {}, {}, L(k16_modify), {}, {}, {}, false, {}, false},
    {"csrutil", {}, Mode::kLeading, true, L(k17_read), {}, {}, L(k17_modify), {}, {}, {}, false, {}, false},
    {"nvram", {}, Mode::kFlagsOnly, false, {}, {}, {}, L(k18_modify), {}, {}, {}, true, {}, false},
    {"mount", {}, Mode::kLeading, true, {}, {}, {}, {}, {}, {}, {}, false, {}, false},
    {"docker", L(k20_aliases), Mode::kLeading, true, L(k20_read), {}, L(k20_local), {}, L(k20_sysops), {}, {}, false, L(k20_rflags), true},
    {"kubectl", {}, Mode::kLeading, false, L(k21_read), {}, L(k21_local), L(k21_modify), L(k21_sysops), L(k21_deny), L(k21_vopts), false, {}, false},
    {"helm", {}, Mode::kLeading, false, L(k22_read), {}, L(k22_local), L(k22_modify), L(k22_sysops), {}, L(k22_vopts), false, {}, false},
    {"terraform", {}, Mode::kLeading, false, L(k23_read), {}, L(k23_local), L(k23_modify), L(k23_sysops), {}, L(k23_vopts), false, {}, false},
    {"pulumi", {}, Mode::kLeading, false, L(k24_read), {}, {}, L(k24_modify), {}, {}, {}, false, {}, false},
    {"aws", {}, Mode::kAfterService, false, L(k25_read), L(k25_readp), {}, L(k25_modify), {}, L(k25_deny), L(k25_vopts), false, {}, false},
    {"gcloud", {}, Mode::kAnywhere, false, L(k26_read), {}, {}, L(k26_modify), {}, {}, L(k26_vopts), false, {}, false},
    {"az", {}, Mode::kAnywhere, false, L(k27_read), {}, {}, L(k27_modify), {}, {}, L(k27_vopts), false, {}, false},
    {"vercel", {}, Mode::kLeading, false, L(k28_read), {}, {}, L(k28_modify), {}, {}, {}, false, {}, false},
    {"netlify", {}, Mode::kLeading, false, L(k29_read), {}, {}, L(k29_modify), {}, {}, {}, false, {}, false},
    {"heroku", {}, Mode::kLeading, false, L(k30_read), {}, {}, L(k30_modify), {}, {}, {}, false, {}, false},
    {"flyctl", L(k31_aliases), Mode::kLeading, false, L(k31_read), {}, {}, L(k31_modify), {}, {}, {}, false, {}, false},
    {"serverless", L(k32_aliases), Mode::kLeading, false, L(k32_read), {}, {}, L(k32_modify), {}, {}, {}, false, {}, false},
};
// clang-format on

const OpsFamily* FamilyOf(std::string_view head) {
  // The first row that fits wins, so a program name or alias should appear in one row only. The
  // pointer refers to the constant table and stays valid.
  for (const auto& f : kFamilies) {
    if (HeadIs(head, f.name)) return &f;
    for (auto a : f.aliases) {
      if (HeadIs(head, a)) return &f;
    }
  }
  return nullptr;
}

// Keeps the words that are neither options nor values of listed options. Every word must have at
// least one character, because the first is read unchecked. The value of an option that is not
// listed remains as a positional word.
std::vector<std::string_view> Positionals(const std::vector<std::string_view>& args, List value_options) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a[0] != '-') {
      out.push_back(a);
      continue;
    }
    for (auto v : value_options) {
      // Only the detached form takes the next word with it. `--namespace=prod` differs from
      // `--namespace` and is dropped alone, which is right because its value is in the same word.
      // A value option at the very end just ends the loop.
      if (a == v) {
        ++i;
        break;
      }
    }
  }
  return out;
}

// The entry's words stand together among the positional words; returns the
// index of the first such word or npos.
std::size_t FindWords(const std::vector<std::string_view>& pos, std::string_view entry) {
  auto ew = ShellWords(entry);
  // An entry longer than the command cannot match, and an empty one must not match everywhere.
  if (ew.empty() || ew.size() > pos.size()) return std::string_view::npos;
  // The bound is written as a sum because the sizes are unsigned and a subtraction could wrap.
  for (std::size_t i = 0; i + ew.size() <= pos.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < ew.size() && ok; ++j) ok = pos[i + j] == ew[j];
    if (ok) return i;
  }
  return std::string_view::npos;
}

bool HasWord(const std::vector<std::string_view>& pos, std::string_view entry) {
  return FindWords(pos, entry) != std::string_view::npos;
}

// Tells whether an entry matches at the place the row's mode prescribes. It serves only the local
// and read lists, where position matters: in `helm get values list` it is `get` that decides, not
// `list`.
bool PrefixMatch(const OpsFamily& f, List entries, const std::vector<std::string_view>& pos) {
  if (entries.empty() || pos.empty()) return false;
  for (auto e : entries) {
    auto ew = ShellWords(e);
    if (ew.empty()) continue;
    if (f.mode == Mode::kAfterService) {
      // One word more than the entry is needed, for the service in front. With `s3 ls` and the
      // entry `ls`, 2 is greater than 1 and the second word is compared.
      if (pos.size() <= ew.size()) continue;
      bool ok = true;
      for (std::size_t j = 0; j < ew.size() && ok; ++j) ok = pos[j + 1] == ew[j];
      if (ok) return true;
    } else if (f.mode == Mode::kAnywhere) {
      if (HasWord(pos, e)) return true;
    } else {
      if (pos.size() < ew.size()) continue;
      bool ok = true;
      for (std::size_t j = 0; j < ew.size() && ok; ++j) ok = pos[j] == ew[j];
      if (ok) return true;
    }
  }
  return false;
}

// Tests a single word per command, or each word under kAnywhere, against the row's prefixes. Under
// kAfterService a service without an operation is no match.
bool ReadPrefixMatch(const OpsFamily& f, const std::vector<std::string_view>& pos) {
  if (f.read_prefixes.empty() || pos.empty()) return false;
  auto test = [&](std::string_view w) {
    for (auto p : f.read_prefixes) {
      if (w.starts_with(p)) return true;
    }
    return false;
  };
  if (f.mode == Mode::kAfterService) return pos.size() >= 2 && test(pos[1]);
  if (f.mode == Mode::kAnywhere) {
    for (auto w : pos) {
      if (test(w)) return true;
    }
    return false;
  }
  return test(pos[0]);
}

// Accepts `--flag` and `--flag=value` but not a longer flag that merely starts the same. The size
// test has to come before the index, which would otherwise read past the end of the argument.
bool FlagMatches(std::string_view arg, std::string_view flag) {
  return arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
}

// The entry of a modify or sysops list that matches, or empty.
std::string_view ListMatch(List entries, const std::vector<std::string_view>& args,
                           const std::vector<std::string_view>& pos) {
  for (auto e : entries) {
    // A flag entry is sought among all arguments, a word entry only among the positional words.
    // The result is the first match in table order, not in command order, and points into the
    // constant table.
    if (e[0] == '-') {
      for (auto a : args) {
        if (FlagMatches(a, e)) return e;
      }
    } else if (HasWord(pos, e)) {
      return e;
    }
  }
  return {};
}

bool ReadFlagMatch(const OpsFamily& f, const std::vector<std::string_view>& args) {
  for (auto e : f.read_flags) {
    for (auto a : args) {
      if (FlagMatches(a, e)) return true;
    }
  }
  return false;
}

// The views refer to the text given to Parse, which has to outlive this value. A null family means
// that the text was empty or its program has no row; the two vectors are then empty.
struct Parsed {
  const OpsFamily* family = nullptr;
  std::vector<std::string_view> args;
  std::vector<std::string_view> pos;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  auto words = ShellWords(text);
  if (words.empty()) return p;
  p.family = FamilyOf(words[0]);
  if (!p.family) return p;
  p.args.assign(words.begin() + 1, words.end());
  p.pos = Positionals(p.args, p.family->value_options);
  return p;
}

// Decides calls that no list recognised. `docker foo --help` is read-only through its flag,
// `docker foo` is sysops and `helm foo` is a system modification, so an unknown operation is never
// taken for a read.
CommandClass Fallback(const OpsFamily& f, const std::vector<std::string_view>& args) {
  if (ReadFlagMatch(f, args)) return CommandClass(cls::kReadOnly);
  return CommandClass(f.unknown_is_sysops ? cls::kSysops : cls::kSystemModification);
}

}  // namespace

// The order of the tests is the rule here: the first list that matches gives the class, so moving
// a test changes verdicts. Case is not changed, and since the entries are lower case, the text
// should be lower case too: `-Syu` does not equal the entry `-syu`.
OpsClass ClassifyOpsCLI(std::string_view text) {
  Parsed p = Parse(text);
  if (!p.family) return {};
  const OpsFamily& f = *p.family;
  auto result = [](std::string_view c) { return OpsClass{CommandClass(c), true}; };
  if (!ListMatch(f.modify_subcommands, p.args, p.pos).empty()) return result(cls::kSystemModification);
  // Covers `nvram name=value`, which has no flag to match; without this step the kFlagsOnly test
  // below would call it read-only.
  if (f.assignment_modifies) {
    for (auto a : p.args) {
      if (a.find('=') != std::string_view::npos) return result(cls::kSystemModification);
    }
  }
  if (!ListMatch(f.sysops_subcommands, p.args, p.pos).empty()) return result(cls::kSysops);
  // Must come after the changing lists and before the positional words are judged, so that
  // `journalctl _PID=1` is read-only instead of reaching Fallback.
  if (f.mode == Mode::kFlagsOnly) return result(cls::kReadOnly);
  if (!p.pos.empty()) {
    // Has to precede the read list: `terraform providers lock` starts with the read entry
    // `providers`, but its longer local entry makes it build or test.
    if (PrefixMatch(f, f.local_subcommands, p.pos)) return result(cls::kBuildTest);
    if (PrefixMatch(f, f.read_subcommands, p.pos) || ReadPrefixMatch(f, p.pos)) return result(cls::kReadOnly);
    return {Fallback(f, p.args), true};
  }
  if (f.bare_is_read) return result(cls::kReadOnly);
  return {Fallback(f, p.args), true};
}

// Lists what a sysops command acts on; for any other class the result stays empty. For `systemctl
// restart nginx` the entry `restart` is removed and `nginx` is left.
OpsTargets OpsCLISystemTargets(std::string_view command, const CommandEnv& env) {
  OpsTargets out;
  // Lower-casing lets the text match the table, and it also means that the targets come back in
  // lower case.
  std::string text = AsciiLower(TrimBlank(env.NormalizeCommandPaths(command)));
  if (text.empty()) return out;
  OpsClass c = ClassifyOpsCLI(text);
  if (!c.ops || c.command_class.str() != cls::kSysops) return out;
  Parsed p = Parse(text);
  // The words of the sysops entry that matched are the operation, not its
  // target; every other positional word is a target.
  std::vector<std::string_view> pos = p.pos;
  // Repeats the search that gave the class in order to learn which entry it was. An empty result
  // means that the class came from Fallback.
  std::string_view entry = ListMatch(p.family->sysops_subcommands, p.args, p.pos);
  if (!entry.empty() && entry[0] != '-') {
    std::size_t at = FindWords(pos, entry);
    if (at != std::string_view::npos) {
      // Removes as many words as the entry has: `yum history undo 5` loses `history` and `undo`
      // and keeps `5`.
      pos.erase(pos.begin() + static_cast<std::ptrdiff_t>(at),
                pos.begin() + static_cast<std::ptrdiff_t>(at + ShellWords(entry).size()));
    }
  } else if (!pos.empty() && p.family->mode != Mode::kFlagsOnly) {
    // In `brew foo jq` no entry matches, so the unknown `foo` is dropped and `jq` stays.
    // kFlagsOnly rows skip this because their operation is a flag: in `pacman -S vim` the first
    // positional word is already the target.
    pos.erase(pos.begin());  // the subcommand itself
  }
  for (auto w : pos) {
    // Globs, expansions, quotes and redirections mean that the word may not be the literal name.
    // It is still added to the targets, so a caller has to check this mark before relying on them.
    if (w.find_first_of("*?$`\"'<>") != std::string_view::npos) out.unreadable = true;
    out.targets.emplace_back(w);
  }
  // False for a sysops command that names nothing, such as `systemctl daemon-reload`.
  out.found = !out.targets.empty();
  return out;
}

// True only for the system modification class; a sysops call such as `brew install jq` answers
// false here and true in MatchOpsCLISysOps.
bool MatchSystemModifyOrDevInstall(std::string_view text) {
  OpsClass c = ClassifyOpsCLI(text);
  return c.ops && c.command_class.str() == cls::kSystemModification;
}

bool MatchOpsCLISysOps(std::string_view text) {
  OpsClass c = ClassifyOpsCLI(text);
  return c.ops && c.command_class.str() == cls::kSysops;
}

bool MatchOpsCLILocal(std::string_view text) {
  OpsClass c = ClassifyOpsCLI(text);
  return c.ops && c.command_class.str() == cls::kBuildTest;
}

bool IsReadOnlyOpsCLI(std::string_view text) {
  OpsClass c = ClassifyOpsCLI(text);
  return c.ops && c.command_class.str() == cls::kReadOnly;
}

// Works without the table and looks at the first word only, so `kill -l` answers true just like
// `kill -9 42`.
bool MatchProcessSignal(std::string_view text) {
  auto words = ShellWords(text);
  if (words.empty()) return false;
  return HeadIs(words[0], "kill") || HeadIs(words[0], "pkill") || HeadIs(words[0], "killall");
}

// Offers each pair of program name and denied entry to pred and stops at the first true. Aliases
// get the same entries as the main name. Sysops entries are not offered.
bool AnyOpsCLICommandDeny(const std::function<bool(std::string_view name, std::string_view entry)>& pred) {
  for (const auto& f : kFamilies) {
    auto any = [&](std::string_view name) {
      // Only in these modes can the entry follow the program name directly, which a rule of the
      // form name plus entry needs. For gcloud and az the verb comes after a group, so their
      // modify lists are left out.
      if (f.mode == Mode::kLeading || f.mode == Mode::kFlagsOnly) {
        for (auto e : f.modify_subcommands) {
          if (pred(name, e)) return true;
        }
      }
      for (auto e : f.deny_forms) {
        if (pred(name, e)) return true;
      }
      return false;
    };
    if (any(f.name)) return true;
    for (auto a : f.aliases) {
      if (any(a)) return true;
    }
  }
  return false;
}

std::vector<std::string> OpsCLICommandDenies() {
  std::vector<std::string> out;
  // The table yields 190 strings as it stands, with the 14 flyctl entries counted again for `fly`
  // and the 7 serverless ones for `sls`. The figure only saves reallocations; further entries
  // still fit.
  out.reserve(190);
  AnyOpsCLICommandDeny([&out](std::string_view name, std::string_view entry) {
    std::string p = "Bash(";
    p += name;
    p += ' ';
    p += entry;
    p += ":*)";
    out.push_back(std::move(p));
    // False keeps the walk going; returning true would end the list after its first rule.
    return false;
  });
  return out;
}

// Names every program that has a row, aliases right after their main name, including rows such as
// `mount` that have no lists at all.
std::vector<std::string> OpsCLIGatedHeads() {
  std::vector<std::string> out;
  for (const auto& f : kFamilies) {
    out.emplace_back(f.name);
    for (auto a : f.aliases) out.emplace_back(a);
  }
  return out;
}

}  // namespace vocab
