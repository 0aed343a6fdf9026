// The employee words about one employee's environment and standing on this
// machine: readiness (what each employee lacks here), accept (record one
// acceptance test), skill (the gateway's skill view) and runtime (which
// Runtimes may take the employee's tasks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "front/config.h"
#include "front/io.h"
#include "platform/cancel.h"

namespace envcmd {

// Runs the sub-word (readiness, ready, env, accept, skill, runtime) with the
// words after it; nothing when the sub-word is not one of these.
std::optional<base::Error> RunEmployeeEnvWord(const platform::CancelToken& ctx, front::Config& cfg,
                                              const std::vector<std::string>& words, front::Io& io);

base::Error RunEmployeeReadiness(const platform::CancelToken& ctx, front::Config& cfg,
                                 const std::vector<std::string>& args, front::Io& io);
base::Error RunEmployeeAccept(const platform::CancelToken& ctx, front::Config& cfg,
                              const std::vector<std::string>& args, front::Io& io);
base::Error RunEmployeeSkill(const platform::CancelToken& ctx, front::Config& cfg,
                             const std::vector<std::string>& args, front::Io& io);
base::Error RunEmployeeRuntime(const platform::CancelToken& ctx, front::Config& cfg,
                               const std::vector<std::string>& args, front::Io& io);

// The employee list's rows re-encoded with exactly the keys this agent
// knows (unknown ones dropped, empty optional ones left out).
base::Result<base::Json> ReadinessRows(const base::Json& answer);

}  // namespace envcmd
