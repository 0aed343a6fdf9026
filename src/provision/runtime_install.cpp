/*
 * Installs a runtime that is distributed through npm and reports the outcome as a BootstrapResult.
 * If npm can't be found, node is bootstrapped first, through the same gate. The planned actions
 * are then put to the gate before npm runs, and the tool is probed afterwards, since a zero exit
 * code doesn't show that the program can be found. A failed step returns at once with its reason.
 */
#include "provision/runtime_install.h"

#include "provision/bootstrap.h"
#include "provision/machine.h"
#include "provision/probe.h"
#include "provision/runtime_installs.h"
#include "vocab/text_util.h"

namespace provision {

BootstrapResult BootstrapRuntime(const InstallGate& gate, const EnvEntry& entry) {
  BootstrapResult r;
  r.Name = entry.Name;
  auto row = RuntimeInstallFor(entry.Name);
  if (!row || row->NPMPackage.empty()) {
    r.Why = row ? row->Why : "我们说不出一条把 " + entry.Name + " 装上的路";
    return r;
  }
  const std::string cmd = RuntimeInstallCommand(*row);
  if (!LookOK("npm")) {
    BootstrapResult node = Bootstrap("node", gate);
    // An error from node keeps its kind in the new error; a node that ended with neither error nor
    // success passes on only its Why.
    if (node.Err) {
      r.Err = base::Error::New("没装 " + entry.Name + "：它是个 npm 包，而这台机器上没有 npm；先装 node 也没成 —— " +
                                   node.Err.message(),
                               node.Err.kind());
      return r;
    }
    if (!node.Success) {
      r.Why = "没装 " + entry.Name + "：它是个 npm 包，而这台机器上没有 npm；先装 node 这一步没走通 —— " + node.Why;
      return r;
    }
    // A successful node install doesn't prove that this process can reach npm, so it is looked up
    // again.
    if (!LookOK("npm")) {
      r.Err = base::Error::New("没装 " + entry.Name + "：node 装完了，但这个进程的 PATH 上仍然叫不出 npm —— 请在这台机器上自己跑一次：" + cmd);
      return r;
    }
  }
  for (const auto& a : RuntimeInstallActions(*row)) {
    if (auto [res, go] = GateCheck(gate, a); !go) return res;
  }
  platform::CancelToken ctx;
  CommandRun run = RunCommand(ctx, {"npm", "install", "-g", row->NPMPackage}, false, std::chrono::seconds(900));
  if (run.err) {
    r.Err = base::Error::New("装 " + entry.Name + " 失败：" + cmd + "\n" + run.err.message() + "\n" +
                             std::string(vocab::text::TrimSpace(run.output)) + "\n请在这台机器上自己跑一次那一串看它说什么");
    return r;
  }
  EnvStatus s = ProbeEnv(entry.Name);
  if (s.Satisfied) {
    r.Success = true;
    r.Why = cmd + " → " + s.BinaryPath + "（" + s.Version + "）";
    return r;
  }
  r.Unverified = true;
  r.Err = base::Error::New("`" + cmd + "` 跑完了（退出码 0），但 " + entry.Name + " 仍然叫不出来（" + s.Why +
                           "）—— 多半是 npm 的全局 bin 目录不在执行体这个进程的 PATH 上。在这台机器上跑 `npm bin -g`（或 "
                           "`npm prefix -g`）看那个目录，把它加进执行体的 PATH 再让这条任务重跑");
  return r;
}

}  // namespace provision
