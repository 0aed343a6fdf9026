// All tasks of one executor work in the same project folder; a file change
// seen while two runs were in progress cannot be attributed to either. The
// register records the runs in progress and marks every run that was, at any
// moment, in progress together with another one.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace turn {

class ExecOverlap {
 public:
  void Enter(const std::string& task_id);
  // Whether the run overlapped another one; a second call answers false.
  bool Leave(const std::string& task_id);
  bool Peek(const std::string& task_id);

 private:
  std::mutex mu_;
  std::set<std::string> running_;
  std::set<std::string> overlapped_;
};

// The one register of the process.
ExecOverlap& ProcessOverlap();

}  // namespace turn
