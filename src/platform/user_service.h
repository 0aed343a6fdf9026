// A program kept running for the user by the system's own service manager:
// started at log-on, started again when it dies. On Linux a systemd user
// unit driven through `systemctl --user`; elsewhere not available yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

struct UserServiceSpec {
  std::string name;         // the unit's name without suffix
  std::string description;
  std::string program;      // absolute path
  std::vector<std::string> args;
  std::string working_dir;  // absolute path
  std::string log_path;     // standard output and error are appended here
  // Variables the program is started with, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
};

// What the manager and the definition file tell of one service.
struct UserServiceState {
  bool defined = false;                 // the definition file exists
  std::optional<bool> loaded;           // the manager knows it; none: not asked
  std::optional<bool> running;          // none: could not be told
  int64_t pid = 0;                      // main process while running
  std::optional<int> last_exit_code;    // of the last run, when known
  std::string program, working_dir;     // read back from the definition
  std::vector<std::string> detail;      // the manager's own lines, trimmed
};

class UserServiceManager {
 public:
  virtual ~UserServiceManager() = default;
  // The manager's kind in the status document ("systemd_user").
  virtual std::string Mechanism() const = 0;
  // Where the definition of `name` lies.
  virtual std::string DefinitionPath(const std::string& name) const = 0;
  // Nothing when a manager answers for this user; else why not.
  virtual base::Error Available() = 0;
  // Never fails: what cannot be asked stays unknown.
  virtual UserServiceState Query(const std::string& name) = 0;
  // Writes the definition, makes the manager start it at every log-on and
  // starts it now (a definition that was there is replaced and its program
  // started again). On failure nothing changed: a new definition is taken
  // away again, one that was there is put back.
  virtual base::Error Install(const UserServiceSpec& spec) = 0;
  // Stops it, takes it out of the log-on start and removes the definition.
  virtual base::Error Remove(const std::string& name) = 0;
  virtual base::Error Start(const std::string& name) = 0;
  virtual base::Error Stop(const std::string& name) = 0;
};

// The definition folder of this user: $XDG_CONFIG_HOME/systemd/user, else
// ~/.config/systemd/user; empty when neither is known.
std::string DefaultUserUnitDir();

// `unit_dir`: where definitions are written; `systemctl`: the program asked
// (with --user) for everything else.
std::unique_ptr<UserServiceManager> NewUserServiceManager(std::string unit_dir,
                                                          std::string systemctl = "systemctl");

}  // namespace platform

namespace platform::systemd {

// The unit file of a spec: started at log-on (default.target), restarted
// whenever it ends, output appended to the log. Values are escaped for the
// unit syntax ("%" specifiers, "$" expansion, quoting of blanks). A value
// the syntax cannot carry on its one line is refused: a line break or other
// control character, a trailing backslash (the next line would be joined to
// it) or white space at either end of an unquoted value (dropped).
base::Result<std::string> UnitText(const UserServiceSpec& spec);
// The program and working folder that a unit file runs, read back from its
// ExecStart= and WorkingDirectory= lines; empty where a line is missing.
struct UnitTarget {
  std::string program, working_dir;
};
UnitTarget ReadUnitTarget(std::string_view text);

}  // namespace platform::systemd
