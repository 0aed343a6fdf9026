// The login evidence and the quota-free health command declared for each
// built-in Runtime kind.
#include <algorithm>
#include <string_view>

#include "runtimes/login_state.h"

namespace runtimes {

namespace {

// One row of the table: the name a Runtime kind is looked up by, and the declarations returned for
// it. The rows only describe files, variables, commands and phrases; nothing in this code opens a
// file or runs a command.
struct KindProbe {
  // A view, not a copy, so it must point at text that outlives the table. The string literals used
  // in the rows do.
  std::string_view kind;
  // Filled with designated initializers, which C++ requires in the order the members are declared.
  // Fields a row leaves out keep their defaults, so a new row names just what applies to its kind,
  // and moving a member in the struct can stop the table from compiling.
  AuthProbe probe;
};

// Each row has a Need of "login" or "credentials", a Health command with an UnknownWhy, and a
// Hint. Where the health command can tell the login state, as with claude, codex, agy, kimi and
// pi, the row lists OK phrases and a Proves text saying how far a match reaches. Where it is just
// `--version`, both are left out, since a version line says nothing about a login. Rows with a
// separate Cmd, such as opencode, also give its OK and Missing phrases; rows with a Fallback, such
// as kimi, give the reason in FallbackWhy.
const std::vector<KindProbe>& Probes() {
  // The phrases are exact program output, so spelling, case and spacing matter. Claude's loggedIn
  // is listed with and without a space after the colon to cover both JSON layouts. For pi, the
  // quotes in "status":"ready" keep it from occurring inside "status":"not_ready". For opencode
  // and mimo the lists overlap: "0 credentials" contains "credentials", so a substring test has to
  // look at Missing before OK. Some Files entries add a name after a colon, as in
  // kimi-code.json:access_token, which that row's FallbackWhy describes as a credential file
  // carrying an access_token.
  static const std::vector<KindProbe> rows = {
      {"claude",
       {.Need = "login",
        .Env = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"},
        .Files = {"~/.claude.json:oauthAccount", "~/.claude/.claude.json:oauthAccount"},
        .Health = {.Cmd = {"auth", "status"},
                   .OK = {"\"loggedIn\": true", "\"loggedIn\":true"},
                   .AuthFail = {"\"loggedIn\": false", "\"loggedIn\":false", "Not logged in", "not logged in",
                                "Please run `claude login`"},
                   .Proves = "登录此刻有效（它答了 loggedIn:true）；provider 的额度和限流它说明不了。",
                   .UnknownWhy = "老版本没有 auth status，只会打印用法，这时只有登录探测能回答。"},
        .Login = {"claude"},
        .Hint = "在这台机器上跑一次 `claude` 并按提示登录（或设置 ANTHROPIC_API_KEY）。MarrowBay "
                "不持有、也不需要任何模型凭据。"}},
      {"codex",
       {.Need = "login",
        .Env = {"OPENAI_API_KEY"},
        .Health = {.Cmd = {"login", "status"},
                   .OK = {"Logged in"},
                   .AuthFail = {"Not logged in", "not logged in"},
                   .Proves = "按官方状态命令，登录有效；provider 的额度不在这里（额度状态在冷却账本里）。",
                   .UnknownWhy = "它的措辞认不出来。"},
        .Cmd = {"login", "status"},
        .OK = {"Logged in"},
        .Missing = {"Not logged in", "not logged in"},
        .Login = {"codex", "login"},
        .Hint = "在这台机器上跑一次 `codex login`。MarrowBay 不持有、也不需要任何模型凭据。"}},
      {"gemini",
       {.Need = "login",
        .Env = {"GEMINI_API_KEY", "GOOGLE_API_KEY"},
        .Health =
            {.Cmd = {"--version"},
             .UnknownWhy =
                 "它没有 auth、login 或 status 子命令；卡住它的是这一版还接不接受这个账号档位，不花额度问不出来。"},
        .FilesMeanUnknown = {"~/.gemini/google_accounts.json"},
        .Login = {"gemini"},
        .LoginNote = "进去之后敲 /auth 换账号（这一版没有 auth 子命令，只能在 TUI 里换）",
        .Fallback = "login_required",
        .FallbackWhy = "~/.gemini/google_accounts.json 不在，这台机器上没登过 Google 账号。",
        .Hint =
            "这台机器上的 Google 账号档位不被这一版 Gemini CLI 接受。换一个有 Code Assist 资格的账号重新登录，或设置 "
            "GEMINI_API_KEY 走 API key 路径。"}},
      {"agy",
       {.Need = "login",
        .Files = {"~/.gemini/antigravity-cli/installation_id", "~/.gemini/antigravity-cli/brain",
                  "~/.gemini/antigravity/installation_id", "~/.gemini/antigravity/brain"},
        .Health = {.Cmd = {"models"},
                   .OK = {"Fetching available models"},
                   .AuthFail = {"Please sign in to view available models", "sign in to view available models",
                                "not signed in"},
                   .ProviderFail = {"failed to fetch available models", "connection refused", "no such host",
                                    "context deadline exceeded", "i/o timeout"},
                   .Proves = "模型清单是从服务端取回来的，所以登录有效、账号也被接受（不花钱能拿到的最强证据）；列模型"
                             "不耗额度，额度仍然未知。",
                   .UnknownWhy = "它的措辞变了。"},
        .Login = {"agy"},
        .LoginNote = "不带参数起它就会进登录（它自己的原话：Launch the CLI without arguments to sign in）",
        .Hint = "在这台机器上跑一次 `agy` 并按提示登录。"}},
      {"qwen",
       {.Need = "credentials",
        .Env = {"DASHSCOPE_API_KEY", "QWEN_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY",
                "OPENROUTER_API_KEY"},
        .Files = {"~/.qwen/oauth_creds.json"},
        .ConfigDirs = {"~/.qwen"},
        .Health = {.Cmd = {"--version"},
                   .UnknownWhy = "它没有不烧额度的存活检查（auth 子命令已被移除），它配的是哪家 provider 也看不出来。"},
        .Login = {"qwen"},
        .LoginNote = "它会开浏览器走 OAuth；完成之后回到这里点「重新检测」",
        .Fallback = "credentials_required",
        .FallbackWhy =
            "~/.qwen 下没有 oauth_creds.json，进程、用户、机器环境里都没有 OpenAI 兼容的 key，设置目录里也没有 "
            "provider 或模型的痕迹；真跑会回答 \"No auth type is selected\"。",
        .Hint = "Qwen Code 是多 provider 的执行器：给一个 OpenAI 兼容的 API key 就能用（DASHSCOPE_API_KEY / "
                "OPENAI_API_KEY / "
                "DEEPSEEK_API_KEY / MOONSHOT_API_KEY …），或交互式跑一次 `qwen` 走 OAuth。不要因为没有 Qwen OAuth "
                "就把它判成不可用。"}},
      {"codebuddy",
       {.Need = "login",
        .Health = {.Cmd = {"--version"},
                   .UnknownWhy =
                       "它没有 auth、login 或 status 子命令，没登录时凭据文件也在；只有真跑才会露出 \"Authentication "
                       "required. Please use /login\"。"},
        .Login = {"codebuddy"},
        .LoginNote = "进去之后敲 /login",
        .Fallback = "unknown",
        .FallbackWhy =
            "这个 CLI 没有报告登录态的子命令，没登录时它的凭据文件也照样在，所以不花额度问不出登录态；只有真跑才会回答 "
            "\"Authentication required. Please use /login\"。",
        .Hint = "在这台机器上交互式跑一次 `codebuddy` 并用 /login 登录。"}},
      {"opencode",
       {.Need = "credentials",
        .Env = {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "GROQ_API_KEY"},
        .Health = {.Cmd = {"--version"}, .UnknownWhy = "`opencode auth list` 只数凭据条数；数得出来不等于有效。"},
        .Cmd = {"auth", "list"},
        .OK = {"credentials"},
        .Missing = {"0 credentials"},
        .Login = {"opencode", "auth", "login"},
        .Hint = "跑一次 `opencode auth login` 配一个 provider，或在环境里给出对应的 API key。"}},
      {"kimi",
       {.Need = "login",
        .Env = {"MOONSHOT_API_KEY", "KIMI_API_KEY"},
        .Files = {"~/.kimi-code/credentials/kimi-code.json:access_token", "~/.kimi-code/config.toml",
                  "~/.kimi/config.toml", "~/.kimi/auth.json"},
        .Health = {.Cmd = {"provider", "list"},
                   .OK = {"Default model:"},
                   .AuthFail = {"No model configured", "use /login", "No providers configured"},
                   .Proves = "配好了一个可用的默认模型（读的是本地设置，没有去问 provider）。",
                   .UnknownWhy = "它的措辞认不出来。"},
        .Login = {"kimi", "login"},
        .LoginNote = "设备码流程，需要人在场",
        .Fallback = "login_required",
        .FallbackWhy =
            "~/.kimi-code 下没有带 access_token 的凭据文件，也没有 ~/.kimi；真跑会回答 \"No model configured. Run "
            "`kimi` and use /login to sign in\"。",
        .Hint = "在这台机器上跑一次 `kimi login`（设备码流程，需要人在场）；或者用 `kimi provider` 非交互配置一个 "
                "provider。"}},
      {"mimo",
       {.Need = "credentials",
        .Env = {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XIAOMI_API_KEY", "MIMO_API_KEY"},
        .Health = {.Cmd = {"--version"}, .UnknownWhy = "`mimo providers list` 只数凭据条数。"},
        .Cmd = {"providers", "list"},
        .OK = {"credentials"},
        .Missing = {"0 credentials"},
        .Login = {"mimo", "providers"},
        .Hint = "跑一次 `mimo providers`（别名 `mimo auth`）配一个 provider，或在环境里给出对应的 API key。"}},
      {"pi",
       {.Need = "credentials",
        .Env = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"},
        .Health = {.Cmd = {"auth", "check", "--provider", "google", "--json", "--no-refresh"},
                   .OK = {"\"status\":\"ready\""},
                   .AuthFail = {"credentials_not_configured", "invalid_credentials", "credentials_expired"},
                   .ProviderFail = {"connection refused", "no such host", "ETIMEDOUT", "rate limit", "429", "quota"},
                   .Proves = "Pi 自己的就绪检查说默认 provider google 已就绪，在本地判断，连 token 刷新都没做。",
                   .UnknownWhy = "它返回了一个认不出的原因。"},
        .Cmd = {"auth", "check", "--provider", "google", "--json", "--no-refresh"},
        .OK = {"\"status\":\"ready\""},
        .Missing = {"\"status\":\"not_ready\"", "credentials_not_configured"},
        .Hint = "给 Pi 配一个 provider 凭据（`pi --api-key` 或对应的环境变量），默认 provider 是 google。"}},
      {"ohmypi",
       {.Need = "credentials",
        .Env = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"},
        .Health = {.Cmd = {"--version"},
                   .UnknownWhy = "它从 Pi 分叉出来、凭据自己存，Pi 的检查替它答不了，也没有验证过等价的检查。"},
        .Fallback = "credentials_required",
        .FallbackWhy =
            "没有给它配置任何模型凭据，环境里也没有它认得的 API key；omp 与上游 pi 的凭据是分开存的，不能拿 pi "
            "的结论替它作答",
        .Hint = "给 Oh My Pi 配一个 provider 凭据（对应的 API key 环境变量）。"}},
  };
  // The table is built once, on the first call, and lives until the program ends, so the reference
  // stays valid for callers. It is const because every lookup shares it.
  return rows;
}

}  // namespace

// Looks up the declarations for one kind and returns them by value, so a caller may change its
// copy without touching the table. The name must match exactly: "agy" is found, while "Agy" or
// "antigravity-cli" is not.
AuthProbe BuiltinAuthProbe(std::string_view kind) {
  const std::vector<KindProbe>& rows = Probes();
  // A linear search is enough for a table this short. If two rows had the same kind, the first
  // would win and the later one would never be returned.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const KindProbe& r) { return r.kind == kind; });
  // An unknown kind is not an error: it gets a default-constructed probe with none of the table's
  // commands, files or hints, and without the flag set below.
  if (it == rows.end()) return AuthProbe{};
  // Copied before the flag is set, because the row itself is const and shared. Setting it here
  // spares each row from repeating it, and a row added later gets it as well.
  AuthProbe p = it->probe;
  // Every built-in kind whose health command answers nothing it recognises
  // is asked for its login state instead.
  p.Health.AskAuthWhenSilent = true;
  return p;
}

}  // namespace runtimes
