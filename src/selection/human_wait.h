// Tasks that wait for a person (a permission or sudo card on the user's
// phone). The exec-guard broker enters and leaves a wait per card; the
// executor watches a task's waits to park and resume its slot hold.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace selection {

class HumanWaitLedger {
 public:
  using Hook = std::function<void(bool waiting)>;

  // One more open wait for the task; its hooks hear true on the first one.
  // An empty task id is ignored.
  void Enter(const std::string& task);
  // One wait ended; its hooks hear false when the last one ends. Without an
  // open wait, or with an empty task id, nothing happens.
  void Leave(const std::string& task);
  // Registers a watcher (told apart from others by identity); it hears true
  // at once when the task already waits. Returns the function that removes
  // exactly this watcher. Hooks run under the ledger's lock and must not call
  // back into the ledger.
  std::function<void()> Watch(const std::string& task, Hook fn);

  int Waiting(const std::string& task) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> waiting_;
  std::map<std::string, std::vector<std::shared_ptr<Hook>>> hooks_;
};

HumanWaitLedger& ProcessHumanWaits();

}  // namespace selection
