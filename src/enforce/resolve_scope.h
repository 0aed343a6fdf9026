// Path resolution remembered for the length of one piece of work. A plan
// resolves a hundred paths that share their first folders (the home
// folder, the configuration root); resolving each from scratch asks the
// system about every folder on the way again. While a ResolveScope lives on
// a thread, RealPath on that thread resolves a plain absolute path as its
// resolved parent plus its last name (one look at that name), and
// remembers the answer; anything else (a link, a dot, a doubled separator)
// is resolved from scratch. Nothing is kept once the scope ends.
#pragma once

#include <optional>
#include <string>

namespace enforce {

class ResolveScope {
 public:
  // A scope inside another one on the same thread shares the outer one's
  // answers.
  ResolveScope();
  ~ResolveScope();
  ResolveScope(const ResolveScope&) = delete;
  ResolveScope& operator=(const ResolveScope&) = delete;

  // What RealPath answers for `path` through the calling thread's scope;
  // none when no scope lives on this thread.
  static std::optional<std::string> Resolve(const std::string& path);

 private:
  bool outer_ = false;
};

}  // namespace enforce
