// `skill`, `acceptance`, `capability` and `memory`: read-only views over the
// skill registry (built in memory on every run), a task judged against its
// skill's delivery contract, the workflow a goal would become (and, asked
// to, the tasks the gateway makes of it), and the workspace memory.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "provision/records.h"
#include "workcmds/common.h"
#include "workforce/resolver.h"
#include "workforce/skill.h"

namespace workcmds {

// The built-in skills and the capability evidence this program knows: each
// Runtime capability from the adapters' matrices, the Android domain
// capabilities from one verified build.
base::Result<workforce::SkillRegistry> LoadSkillRegistry();
// The workspace's memory folder: the project path (else the working
// directory, else ".") joined with ".marrowbay".
std::string MarrowbayStateDir(const front::Config& cfg);

// What a resolution reads of this machine, gathered anew on every run.
struct LiveSources {
  std::function<std::vector<provision::EnvStatus>()> environment;
  std::function<std::map<std::string, workforce::RuntimeState>()> runtimes;
};
// The real probes: every developer tool, every Runtime kind.
LiveSources MachineSources();
std::map<std::string, workforce::RuntimeState> LiveRuntimeStates();
// The effective tiers of this device (for a task when one is named); empty
// when the read fails.
std::map<std::string, bool> LivePermissions(const Cmd& c, const std::string& task);

// The words from the command word on.
base::Error RunSkill(const Cmd& c, const front::Words& words, const LiveSources& live);
base::Error RunAcceptanceShow(const Cmd& c, const front::Words& words, const LiveSources& live);
base::Error RunCapability(std::ostream& out, const front::Words& words);
base::Error RunMemory(const front::Config& cfg, const front::Words& words, front::Io& io);

}  // namespace workcmds
