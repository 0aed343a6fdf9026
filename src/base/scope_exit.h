// Runs a function when the scope ends, whatever way it ends (return,
// exception). The one scope guard of the code: a turn's clean-ups, the
// closing of what a step opened, say their undo where they open.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace base {

template <typename Fn = std::function<void()>>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  // A guard that does nothing until armed: one that is a member of a
  // struct, armed where the step it undoes is taken. Members end in the
  // reverse order of their declaration, like locals.
  ScopeExit()
    requires std::is_default_constructible_v<Fn>
      : armed_(false) {}
  void Arm(Fn fn) {
    fn_ = std::move(fn);
    armed_ = true;
  }
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  // The function will not run.
  void Release() { armed_ = false; }
  // Runs the function now, if armed, and not again at the scope's end: an
  // owner that ends its members in an order of its own.
  void RunNow() {
    if (!armed_) return;
    armed_ = false;
    fn_();
  }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace base
