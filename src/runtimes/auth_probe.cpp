// The login evidence and the quota-free health command declared for each
// built-in Runtime kind.
#include <map>

#include "runtimes/login_state.h"

namespace runtimes {

namespace {

std::map<std::string, AuthProbe, std::less<>> Build() {
  std::map<std::string, AuthProbe, std::less<>> m;

  {
    AuthProbe p;
    p.Need = "login";
    p.Env = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
    p.Files = {"~/.claude.json:oauthAccount", "~/.claude/.claude.json:oauthAccount"};
    p.Login = {"claude"};
    p.Hint = "在这台机器上跑一次 `claude` 并按提示登录（或设置 ANTHROPIC_API_KEY）。MarrowBay 不持有、也不需要任何模型凭据。";
    p.Health.Cmd = {"auth", "status"};
    p.Health.OK = {"\"loggedIn\": true", "\"loggedIn\":true"};
    p.Health.AuthFail = {"\"loggedIn\": false", "\"loggedIn\":false", "Not logged in", "not logged in",
                         "Please run `claude login`"};
    p.Health.Proves = "登录此刻有效（它答了 loggedIn:true）；provider 的额度和限流它说明不了。";
    p.Health.UnknownWhy = "老版本没有 auth status，只会打印用法，这时只有登录探测能回答。";
    m["claude"] = p;
  }
  {
    AuthProbe p;
    p.Need = "login";
    p.Env = {"OPENAI_API_KEY"};
    p.Cmd = {"login", "status"};
    p.OK = {"Logged in"};
    p.Missing = {"Not logged in", "not logged in"};
    p.Login = {"codex", "login"};
    p.Hint = "在这台机器上跑一次 `codex login`。MarrowBay 不持有、也不需要任何模型凭据。";
    p.Health.Cmd = {"login", "status"};
    p.Health.OK = {"Logged in"};
    p.Health.AuthFail = {"Not logged in", "not logged in"};
    p.Health.Proves = "按官方状态命令，登录有效；provider 的额度不在这里（额度状态在冷却账本里）。";
    p.Health.UnknownWhy = "它的措辞认不出来。";
    m["codex"] = p;
  }
  {
    AuthProbe p;
    p.Need = "login";
    p.Env = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
    p.FilesMeanUnknown = {"~/.gemini/google_accounts.json"};
    p.Login = {"gemini"};
    p.LoginNote = "进去之后敲 /auth 换账号（这一版没有 auth 子命令，只能在 TUI 里换）";
    p.Fallback = "login_required";
    p.FallbackWhy = "~/.gemini/google_accounts.json 不在，这台机器上没登过 Google 账号。";
    p.Hint = "这台机器上的 Google 账号档位不被这一版 Gemini CLI 接受。换一个有 Code Assist 资格的账号重新登录，或设置 "
             "GEMINI_API_KEY 走 API key 路径。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "它没有 auth、login 或 status 子命令；卡住它的是这一版还接不接受这个账号档位，不花额度问不出来。";
    m["gemini"] = p;
  }
  {
    AuthProbe p;
    p.Need = "login";
    p.Files = {"~/.gemini/antigravity-cli/installation_id", "~/.gemini/antigravity-cli/brain",
               "~/.gemini/antigravity/installation_id", "~/.gemini/antigravity/brain"};
    p.Login = {"agy"};
    p.LoginNote = "不带参数起它就会进登录（它自己的原话：Launch the CLI without arguments to sign in）";
    p.Hint = "在这台机器上跑一次 `agy` 并按提示登录。";
    p.Health.Cmd = {"models"};
    p.Health.OK = {"Fetching available models"};
    p.Health.AuthFail = {"Please sign in to view available models", "sign in to view available models",
                         "not signed in"};
    p.Health.ProviderFail = {"failed to fetch available models", "connection refused", "no such host",
                             "context deadline exceeded", "i/o timeout"};
    p.Health.Proves = "模型清单是从服务端取回来的，所以登录有效、账号也被接受（不花钱能拿到的最强证据）；列模型不耗额度，额度仍然未知。";
    p.Health.UnknownWhy = "它的措辞变了。";
    m["agy"] = p;
  }
  {
    AuthProbe p;
    p.Need = "credentials";
    p.Env = {"DASHSCOPE_API_KEY", "QWEN_API_KEY", "OPENAI_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY",
             "OPENROUTER_API_KEY"};
    p.Files = {"~/.qwen/oauth_creds.json"};
    p.ConfigDirs = {"~/.qwen"};
    p.Login = {"qwen"};
    p.LoginNote = "它会开浏览器走 OAuth；完成之后回到这里点「重新检测」";
    p.Fallback = "credentials_required";
    p.FallbackWhy = "~/.qwen 下没有 oauth_creds.json，进程、用户、机器环境里都没有 OpenAI 兼容的 key，设置目录里也没有 "
                    "provider 或模型的痕迹；真跑会回答 \"No auth type is selected\"。";
    p.Hint = "Qwen Code 是多 provider 的执行器：给一个 OpenAI 兼容的 API key 就能用（DASHSCOPE_API_KEY / OPENAI_API_KEY / "
             "DEEPSEEK_API_KEY / MOONSHOT_API_KEY …），或交互式跑一次 `qwen` 走 OAuth。不要因为没有 Qwen OAuth "
             "就把它判成不可用。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "它没有不烧额度的存活检查（auth 子命令已被移除），它配的是哪家 provider 也看不出来。";
    m["qwen"] = p;
  }
  {
    AuthProbe p;
    p.Need = "login";
    p.Login = {"codebuddy"};
    p.LoginNote = "进去之后敲 /login";
    p.Fallback = "unknown";
    p.FallbackWhy = "这个 CLI 没有报告登录态的子命令，没登录时它的凭据文件也照样在，所以不花额度问不出登录态；只有真跑才会回答 "
                    "\"Authentication required. Please use /login\"。";
    p.Hint = "在这台机器上交互式跑一次 `codebuddy` 并用 /login 登录。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "它没有 auth、login 或 status 子命令，没登录时凭据文件也在；只有真跑才会露出 \"Authentication "
                          "required. Please use /login\"。";
    m["codebuddy"] = p;
  }
  {
    AuthProbe p;
    p.Need = "credentials";
    p.Env = {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "GROQ_API_KEY"};
    p.Cmd = {"auth", "list"};
    p.OK = {"credentials"};
    p.Missing = {"0 credentials"};
    p.Login = {"opencode", "auth", "login"};
    p.Hint = "跑一次 `opencode auth login` 配一个 provider，或在环境里给出对应的 API key。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "`opencode auth list` 只数凭据条数；数得出来不等于有效。";
    m["opencode"] = p;
  }
  {
    AuthProbe p;
    p.Need = "login";
    p.Env = {"MOONSHOT_API_KEY", "KIMI_API_KEY"};
    p.Files = {"~/.kimi-code/credentials/kimi-code.json:access_token", "~/.kimi-code/config.toml",
               "~/.kimi/config.toml", "~/.kimi/auth.json"};
    p.Login = {"kimi", "login"};
    p.LoginNote = "设备码流程，需要人在场";
    p.Fallback = "login_required";
    p.FallbackWhy = "~/.kimi-code 下没有带 access_token 的凭据文件，也没有 ~/.kimi；真跑会回答 \"No model configured. Run "
                    "`kimi` and use /login to sign in\"。";
    p.Hint = "在这台机器上跑一次 `kimi login`（设备码流程，需要人在场）；或者用 `kimi provider` 非交互配置一个 provider。";
    p.Health.Cmd = {"provider", "list"};
    p.Health.OK = {"Default model:"};
    p.Health.AuthFail = {"No model configured", "use /login", "No providers configured"};
    p.Health.Proves = "配好了一个可用的默认模型（读的是本地设置，没有去问 provider）。";
    p.Health.UnknownWhy = "它的措辞认不出来。";
    m["kimi"] = p;
  }
  {
    AuthProbe p;
    p.Need = "credentials";
    p.Env = {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XIAOMI_API_KEY", "MIMO_API_KEY"};
    p.Cmd = {"providers", "list"};
    p.OK = {"credentials"};
    p.Missing = {"0 credentials"};
    p.Login = {"mimo", "providers"};
    p.Hint = "跑一次 `mimo providers`（别名 `mimo auth`）配一个 provider，或在环境里给出对应的 API key。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "`mimo providers list` 只数凭据条数。";
    m["mimo"] = p;
  }
  {
    AuthProbe p;
    p.Need = "credentials";
    p.Env = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
    p.Cmd = {"auth", "check", "--provider", "google", "--json", "--no-refresh"};
    p.OK = {"\"status\":\"ready\""};
    p.Missing = {"\"status\":\"not_ready\"", "credentials_not_configured"};
    p.Hint = "给 Pi 配一个 provider 凭据（`pi --api-key` 或对应的环境变量），默认 provider 是 google。";
    p.Health.Cmd = {"auth", "check", "--provider", "google", "--json", "--no-refresh"};
    p.Health.OK = {"\"status\":\"ready\""};
    p.Health.AuthFail = {"credentials_not_configured", "invalid_credentials", "credentials_expired"};
    p.Health.ProviderFail = {"connection refused", "no such host", "ETIMEDOUT", "rate limit", "429", "quota"};
    p.Health.Proves = "Pi 自己的就绪检查说默认 provider google 已就绪，在本地判断，连 token 刷新都没做。";
    p.Health.UnknownWhy = "它返回了一个认不出的原因。";
    m["pi"] = p;
  }
  {
    AuthProbe p;
    p.Need = "credentials";
    p.Env = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"};
    p.Fallback = "credentials_required";
    p.FallbackWhy = "没有给它配置任何模型凭据，环境里也没有它认得的 API key；omp 与上游 pi 的凭据是分开存的，不能拿 pi "
                    "的结论替它作答";
    p.Hint = "给 Oh My Pi 配一个 provider 凭据（对应的 API key 环境变量）。";
    p.Health.Cmd = {"--version"};
    p.Health.UnknownWhy = "它从 Pi 分叉出来、凭据自己存，Pi 的检查替它答不了，也没有验证过等价的检查。";
    m["ohmypi"] = p;
  }
  for (auto& [kind, p] : m) p.Health.AskAuthWhenSilent = true;
  return m;
}

}  // namespace

AuthProbe BuiltinAuthProbe(std::string_view kind) {
  static const auto table = Build();
  auto it = table.find(kind);
  return it == table.end() ? AuthProbe{} : it->second;
}

}  // namespace runtimes
