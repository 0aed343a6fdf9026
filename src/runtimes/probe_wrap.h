// The probes of a Runtime's program (its version, its login status, its
// help) read the settings the Runtime itself can rewrite from inside its
// boundary, so they run inside the boundary too, in its read-only form.
// The permission layer makes that form; the program builds it once and
// passes it to everything that probes (LaunchServices::probeWrap and the
// options of each probe), and RunProbeCommand starts every probe through it.
#pragma once

#include <functional>
#include <string>

#include "runtimes/launch_boundary.h"

namespace runtimes {

// How the probes of one caller are started. Left empty (nothing given), a
// probe on a host that has a boundary for probes is refused rather than
// started outside it; `Unconfined` is the deliberate choice of a caller that
// means to run probes outside any boundary.
class ProbeWrap {
 public:
  using Fn = std::function<SandboxWrap(const PreparedCommand& cmd)>;

  ProbeWrap() = default;
  explicit ProbeWrap(Fn fn) : fn_(std::move(fn)) {}
  static ProbeWrap Unconfined();

  // Whether a wrap (or the unconfined choice) was given.
  bool Given() const { return static_cast<bool>(fn_); }
  // The command as it is started: through the wrap given; without one, the
  // command unchanged where this host has no boundary for probes, and a
  // starter that refuses the start where it has one.
  SandboxWrap Wrap(const PreparedCommand& cmd) const;

 private:
  Fn fn_;
};

// Whether this host confines probes (the Linux boundary, when the kernel
// has it; Windows probes run outside the AppContainer for now).
bool HostHasProbeBoundary();

// The reason a probe without a wrap is refused.
inline constexpr char kProbeWithoutWrap[] =
    "这台机器有外层沙箱，而这次探测没有拿到沙箱的包装：不在沙箱外探测";

}  // namespace runtimes
