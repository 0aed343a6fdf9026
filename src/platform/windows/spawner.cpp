#include "platform/spawner.h"

namespace platform {

// Windows starts its children without copying this process: there is
// nothing for a spawner to save.
base::Error StartSpawner(std::function<void(const std::string&)>) {
  return base::Error::New("process spawner: not available on this system", "unsupported");
}

void StopSpawner() {}

bool SpawnerRunning() { return false; }

void NoteProcessSettingsChanged() {}

}  // namespace platform
