// One object for each thread that asks for it, made on first use and
// destroyed when the thread ends: a buffer a function reuses from call to
// call without sharing it across threads.
//
// On POSIX this is the compiler's own thread-local object. On Windows the
// compiler emulates thread-local storage, and the storage of a thread's
// objects may be freed before their destructors run at the thread's end
// (a heap corruption when the thread exits); there the object is kept on
// the heap, found through the system's fiber-local storage, whose
// callbacks destroy it at the thread's end.
#pragma once

#ifdef _WIN32
#include <cstdint>
#endif

namespace platform {

#ifdef _WIN32
namespace per_thread_detail {
using Destroy = void (*)(void*);
// A new slot of the system's fiber-local storage whose values `destroy`
// is called on at each thread's end; the program stops when none is left.
std::uint32_t NewSlot(Destroy destroy);
void* Value(std::uint32_t slot);
void SetValue(std::uint32_t slot, void* value);
}  // namespace per_thread_detail
#endif

// This thread's object of type T for the place named by `Tag` (a type of
// the caller's own, so that two places keeping objects of one type keep
// one each).
template <class T, class Tag>
T& PerThread() {
#ifdef _WIN32
  namespace d = per_thread_detail;
  static const std::uint32_t slot = d::NewSlot([](void* p) { delete static_cast<T*>(p); });
  T* object = static_cast<T*>(d::Value(slot));
  if (!object) {
    object = new T();
    d::SetValue(slot, object);
  }
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace platform
