#include "selection/os_boundary_probe.h"

#include <mutex>

namespace selection {
namespace {

std::mutex& ProbeMu() {
  static std::mutex mu;
  return mu;
}
OsBoundaryProbeFn& Probe() {
  static OsBoundaryProbeFn fn;
  return fn;
}

}  // namespace

void SetOsBoundaryProbe(OsBoundaryProbeFn fn) {
  std::lock_guard<std::mutex> lock(ProbeMu());
  Probe() = std::move(fn);
}

OsBoundaryState OsBoundaryActive(const std::vector<std::string>* childEnv, const vocab::GetenvFn& getenv) {
  OsBoundaryProbeFn fn;
  {
    std::lock_guard<std::mutex> lock(ProbeMu());
    fn = Probe();
  }
  if (!fn) return {false, "这个程序没有接上 OS 外层边界的探针 —— 按没有边界处理"};
  return fn(childEnv, getenv);
}

OsBoundaryState HostOsBoundary() { return OsBoundaryActive(nullptr, vocab::ProcessGetenv); }

}  // namespace selection
