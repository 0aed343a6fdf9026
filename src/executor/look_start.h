// The start of a turn's look at the workspace (PreRunLook) beside the
// turn's opening. Under a real-time policy the look's threads (the walk's
// workers and the baseline's git runs) take one rank below the opening: a
// walk that keeps every core would otherwise hold up the claim's answer,
// the permission fetch and the rest of the opening until it is done. Under
// the ordinary policy nothing changes.
#pragma once

#include <memory>
#include <string>

#include "executor/pre_run_look.h"
#include "platform/cancel.h"

namespace executor {

std::shared_ptr<PreRunLook> StartPreRunLook(WorkspaceLook& look, const platform::CancelToken& ctx,
                                            const std::string& dir);

}  // namespace executor
