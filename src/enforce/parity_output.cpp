/*
 * Writes the parity matrix to a stream, either as one JSON line or as text followed by a legend
 * and the state of the OS boundary. WriteParityOutput collects the facts of this machine and hands
 * them to WriteParityOutputWith, which writes from its arguments alone.
 */
#include "enforce/parity_output.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "enforce/os_boundary.h"

namespace enforce {

base::Error WriteParityOutputWith(const std::vector<RuntimeParity>& table, bool json,
                                  const std::pair<bool, std::string>& os, const OuterBoundary& outer,
                                  const BoundaryAvailability& available, std::ostream& out) {
  if (json) {
    out << base::WriteJsonLine(ToJson(table));
    // Flushing first pushes buffered bytes out, so a failed write shows in the stream state tested
    // next.
    out.flush();
    return out ? base::Error() : base::Error::New("写不出六档权限对齐矩阵的 JSON");
  }
  out << RenderParityMatrix(table) << "\n";
  out << "  runtime   = Runtime 自己的强制开关（buildPermArgs 实跑确认落到了参数上）\n"
      << "  marrowbay = MarrowBay 外层授权边界（allow/deny 两向都有实测判据）\n"
      << "  —         = 这一档没人管住 → 这一家不接正式任务\n";
  if (os.first) {
    out << "\n  OS 强制执行边界：生效 —— " << os.second << "\n";
    if (outer.Active && !outer.Net) out << "  ⚠️ 网络那两档（web / push）**没有**边界：" << outer.NetWhy << "\n";
    return {};
  }
  out << "\n  ⚠️ OS 强制执行边界：**未生效** —— " << os.second << "\n"
      << "     受控档（write / exec / push / web / danger）因此**证不出**被拦住：\n"
      << "     矩阵不会把它们记成 marrowbay，Router 也不会把需要这几档的任务派出去。\n";
  // Reached only while the boundary is not in force, because the active case has already returned.
  if (available.available) {
    out << "     （这台机器**装得起**那道边界：" << available.why << "；\n"
        << "       打开它：MARROWBAY_OS_BOUNDARY=on）\n";
  }
  return {};
}

base::Error WriteParityOutput(const HostParity& parity, bool json, std::ostream& out) {
  // The JSON branch reads nothing but the table, so empty facts are enough.
  if (json) return WriteParityOutputWith(parity.Compute(), true, {}, {}, {}, out);
  return WriteParityOutputWith(parity.Compute(), false, OsBoundaryActive({}, vocab::ProcessGetenv), parity.Outer(),
                               HostBoundaryAvailability(), out);
}

}  // namespace enforce
