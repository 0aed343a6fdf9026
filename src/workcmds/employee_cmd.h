// `employee`: the workspace's AI employees as the gateway keeps them: the
// table and the gateway's own document, one employee, hiring from a role
// template, queueing acceptance tests, and the evidence report of a role.
#pragma once

#include "base/error.h"
#include "workcmds/common.h"
#include "workcmds/skill_cmd.h"

namespace workcmds {

// The words after `employee`.
base::Error RunEmployee(const Cmd& c, const front::Words& words, const LiveSources& live);

// `employee evidence <role> [--json]`.
base::Error RunEmployeeEvidence(const Cmd& c, const std::string& role, bool json, const LiveSources& live);

}  // namespace workcmds
