// `runtimes`: what each registered Runtime can do on this machine
// (installed, version, login, readiness, optionally a health test, the
// capability matrix), as text or as the JSON report the desktop reads; or
// only the matrix, one Runtime's row explained, the permission parity, or
// the tool-contract probe.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/cancel.h"
#include "runtimes/capability_matrix.h"
#include "runtimes/descriptors.h"
#include "runtimes/health.h"
#include "runtimes/install_specs.h"
#include "runtimes/login_state.h"
#include "runtimes/lookup.h"

namespace selection {

// What the command asks of the other layers; the program hands in its own,
// and an empty member takes the default written beside it.
struct RuntimesCommandServices {
  // The parity output (text or JSON). Default: an error saying it is not built.
  std::function<base::Error(bool json, std::ostream& out)> parity;
  std::function<base::Error(const platform::CancelToken& ctx, std::ostream& out)> probeToolContract;
  // Whether a kind can carry the tool server; unset: not asked.
  std::function<bool(std::string_view kind)> toolChannelSupported;
  // Probes; the defaults are the Runtime layer's, started through
  // `probeWrap`.
  std::function<runtimes::RuntimeHealth(const platform::CancelToken&, const runtimes::RuntimeAdapter&,
                                        std::string_view bin)>
      probe;
  std::function<runtimes::AuthReport(const platform::CancelToken&, std::string_view path, bool installed,
                                     const runtimes::AuthProbe&)>
      auth;
  std::function<runtimes::HealthTestReport(const platform::CancelToken&, std::string_view path, bool installed,
                                           const runtimes::AuthProbe&)>
      healthTest;
  std::function<base::Time()> now;
  std::string progName;  // empty: the program's name as invoked
  runtimes::ProbeWrap probeWrap;  // how the default probes start (probe_wrap.h)
  // The install catalogue behind the install column of the built-in kinds;
  // empty: every kind is "not in the catalogue".
  runtimes::RuntimeInstallRecipeLookup installCatalogue;
};

// The user-declared generic row: kind "generic", no executable.
runtimes::RuntimeDescriptor GenericDescriptor();
// ready, degraded, login_required, credentials_required, not_installed,
// unsupported, user_supplied.
std::string RuntimeUsabilityOf(bool userSupplied, bool protocol, const runtimes::RuntimeHealth& h,
                               const runtimes::AuthReport& a);
// Cut into pieces of 96 code points joined by a line feed and `width` blanks.
std::string WrapIndent(std::string_view text, int width);
base::Error ExplainRuntime(const std::vector<runtimes::MatrixRow>& matrix, std::string_view kind, std::ostream& out);

// The command; `args` are the words after "runtimes".
base::Error RunRuntimes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const RuntimesCommandServices& svc = {});

}  // namespace selection
