// The services' own types that the turn's pieces hand each other: named
// here, defined by those services (change tracking, the permission layer,
// the tool channel). The executor holds and passes them without looking
// inside.
#pragma once

#include <memory>

namespace changes {
class TaskBaseline;
}
namespace enforce {
class ExecGate;
struct ExecGateFolder;
struct SandboxPlan;
}  // namespace enforce
namespace toolchannel {
class ToolJournal;
}

namespace executor {

// The OS boundary plan of one Runtime run, as the permission layer made it.
using BoundaryPlan = std::shared_ptr<const enforce::SandboxPlan>;

}  // namespace executor
