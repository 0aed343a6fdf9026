// A shared library opened on its first use instead of at program start.
// Libraries that only some commands need (HTTP, archives) stay out of the
// start of every other command: loading them, and the libraries they bring,
// costs more than a short command's own work.
#pragma once

#include <mutex>
#include <string>

namespace platform {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's handle, opened on the first call (by any thread); null
  // when it cannot be loaded.
  void* Handle();
  // Why the library cannot be loaded, naming it and the loader's reason;
  // empty when it is loaded.
  const std::string& Problem();
  // The library's own definition of `name` (never one of the program's),
  // or null.
  void* Symbol(const char* name);
  template <typename Fn>
  Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // Sets `fn` to the library's `name`; false when there is none.
  template <typename Fn>
  bool Load(const char* name, Fn& fn) {
    fn = Function<Fn>(name);
    return fn != nullptr;
  }

  // The GNU build ID of the loaded library in lower-case hex, which names
  // the very build of it; empty when it is not loaded or has none (a
  // Windows DLL carries none).
  std::string BuildId();

  const char* soname() const { return soname_; }

 private:
  void Open();

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string problem_;
};

}  // namespace platform
