// The spawner: a small helper process that makes the keepers of later
// process starts (Linux). Without it every start forks this whole process
// to make its keeper, and a fork costs in proportion to the process's size
// (its page tables) and leaves its pages shared while the keeper lives.
// Made early, while this process is small and runs one thread, the spawner
// stays small: a start sends it the program, arguments, environment,
// folder and child steps as data and the child's descriptors over a Unix
// socket, and it makes the keeper as a child of this process (so the start
// waits for it, stops it and reports its exit exactly as a forked one).
//
// The keeper takes this process's identity and folder as they are at the
// start, and its umask and limits as they were when the spawner was made,
// or when NoteProcessSettingsChanged was called last; what no code here
// changes once running (scheduling, namespaces, control group) stays as it
// was when the spawner was made. A process whose user or group changed
// since starts its children itself.
//
// A start that the spawner cannot carry (a child step with code of its own)
// forks as before; so do all starts once the spawner is gone (the notice
// is given once).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace platform {

// Makes the spawner. Call while this process runs a single thread, before
// any other starts: otherwise, or where the system has no spawner (kind
// "unsupported"), an error, and starts go on forking this process.
// `notice` gets one line, once, if the spawner goes away while it is in use
// (it may be called from any thread that starts a process).
base::Error StartSpawner(std::function<void(const std::string&)> notice = {});

// Ends the spawner and waits for it; later starts fork this process. No
// notice is given for it.
void StopSpawner();

// Whether starts go through the spawner now.
bool SpawnerRunning();

// Call after changing this process's umask or a resource limit: the
// keepers made from then on take them as they are now (they are not read
// again for every start).
void NoteProcessSettingsChanged();

}  // namespace platform
