// What the run's evidence reads of the workspace walks around a run, from
// their comparison (vocab::StampComparison) rather than from the tables.
#pragma once

#include <string_view>

#include "turn/scaffold.h"
#include "vocab/stamp_compare.h"

namespace turn {

// ChangedBeyondRuntimeScaffold of the compared tables: a path came, went or
// changed outside the Runtime's own folders.
bool MovedBeyondRuntimeScaffold(const vocab::StampComparison& compared, std::string_view kind,
                                const LoginPathsFn* paths = nullptr);

}  // namespace turn
