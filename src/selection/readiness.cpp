/*
 * Reduces the facts probed about one Runtime to a state string, a reason for the user and an
 * optional next step. RuntimeReadinessOf is a chain of early returns, so the order of its tests is
 * the priority among facts that hold at the same time. The two predicates classify the resulting
 * string for callers, and ToJson writes the verdict out.
 */
#include "selection/readiness.h"

#include <nlohmann/json.hpp>

#include "front/usage.h"
#include "vocab/text_util.h"

namespace selection {

bool HardUnavailable(std::string_view r) { return r == "NOT_INSTALLED" || r == "INSTALLED_NOT_STARTABLE"; }

// Works by exclusion, so a state string it does not know counts as dispatchable.
bool Dispatchable(std::string_view r) {
  return r != "NOT_INSTALLED" && r != "INSTALLED_NOT_STARTABLE" && r != "STARTABLE_NOT_AUTHENTICATED";
}

base::Json ToJson(const ReadinessVerdict& v) {
  base::Json o = base::Json::object();
  o["state"] = v.State;
  o["why"] = v.Why;
  if (!v.NextStep.empty()) o["next_step"] = v.NextStep;
  return o;
}

std::string JoinArgv(const std::vector<std::string>& words) { return vocab::text::Join(words, " "); }

std::string AuthNextStep(const runtimes::AuthReport& auth, std::string_view fallback) {
  if (!auth.Login.empty()) {
    std::string s = "跑 `" + JoinArgv(auth.Login) + "`";
    if (!auth.LoginNote.empty()) s += "（" + auth.LoginNote + "）";
    return s;
  }
  if (!auth.Hint.empty()) return auth.Hint;
  return std::string(fallback);
}

ReadinessVerdict RuntimeReadinessOf(const ReadinessFacts& f) {
  const std::string& src = f.Auth.Source;
  if (f.UserSupplied) {
    return {"USER_SUPPLIED", "可执行文件由用户在 --runtime 上给（Custom Runtime），「装没装 / 登没登」这两个问题对它不成立", ""};
  }
  if (f.Protocol) return {"NOT_APPLICABLE", "这一条不对应某一个确定的可执行文件（协议条目），探测无从谈起", ""};
  if (!f.Health.Installed) {
    if (f.Health.UnlinkedPath.empty()) {
      return {"NOT_INSTALLED", "PATH 上找不到这个可执行文件", "把它装上，或者用 --runtime-bin 指一个路径"};
    }
    return {"NOT_INSTALLED", "PATH 上找不到它，但它其实装着，只是没进 PATH：" + f.Health.UnlinkedPath,
            "把 " + f.Health.UnlinkedPath + " 链进 PATH，或者用 --runtime-bin 直接指这个路径"};
  }
  // Comes before the login tests, so a package that cannot start is reported as broken even when
  // it is logged out as well.
  if (!f.Health.StartFault.empty()) {
    return {"INSTALLED_NOT_STARTABLE", f.Health.StartFault, "重装这个包（现在这份是坏的）—— 版本号问得出来不代表它跑得起来"};
  }
  if (f.Auth.State == "login_required") {
    return {"STARTABLE_NOT_AUTHENTICATED", "起得来，但这台机器上它没登录：" + src, AuthNextStep(f.Auth, "在这台机器上登一次录")};
  }
  if (f.Auth.State == "credentials_required") {
    return {"STARTABLE_NOT_AUTHENTICATED", "起得来，但这台机器上它没有可用凭据：" + src,
            AuthNextStep(f.Auth, "给它配一份 API key / provider 凭据")};
  }
  // An absent value falls through; only a known false stops here.
  if (f.ToolChannel && !*f.ToolChannel) {
    return {"TOOL_CHANNEL_INCOMPATIBLE",
            "起得来、凭据也在，但它在命令行上接不了内建 Tool Server（MCP）—— 需要 READ/WRITE/EDIT/EXEC 的任务不该派给它（登录也修不好这一条）",
            ""};
  }
  // Placed before the health results, so a "ready" test does not turn an unknown login into
  // HEALTHY.
  if (f.Auth.State == "unknown" || f.Auth.State == "not_applicable") {
    return {"STARTABLE_AUTH_UNKNOWN", "起得来，但登录态问不出来：" + src, ""};
  }
  if (f.HealthTest.State == "ready") {
    return {"HEALTHY", "有免费的硬证据说明它这一刻接得住活：" + f.HealthTest.Source, ""};
  }
  if (f.HealthTest.State == "not_startable") {
    return {"INSTALLED_NOT_STARTABLE", f.HealthTest.Source, "重装这个包（现在这份是坏的）"};
  }
  if (f.HealthTest.State == "auth_required") {
    return {"STARTABLE_NOT_AUTHENTICATED", f.HealthTest.Source, AuthNextStep(f.Auth, "在这台机器上登一次录")};
  }
  // Also reached when HealthTest.State is empty or unrecognized, since neither matches a branch
  // above.
  return {"AUTHENTICATED",
          "起得来、凭据也在（" + src + "）。" + "⚠️ 这**不等于**它这一刻答得出来 —— 那要 `" + front::ProgName() +
              " runtimes --verify` 真问一次",
          ""};
}

}  // namespace selection
