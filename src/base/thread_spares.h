// ThreadSpares: a few spare objects of one kind per thread, for objects made and let
// go of at every message, where the allocator's path costs more than the work done
// with them. Take hands out a spare (or null: the caller makes one), Give keeps an
// object for reuse or frees it when `kKept` are kept already.
//
// The list is plain data, so that an object given back while the thread's objects
// are being destroyed never finds it gone: the list frees what it holds when the
// thread ends and marks itself closed, after which given objects are freed at once.
// An object may be given back on another thread than the one that took it.
#pragma once

#include <cstddef>

namespace nb::base {

template <typename T, size_t kKept, void (*Free)(T*)>
class ThreadSpares {
 public:
  static T* Take() { return list_.count > 0 ? list_.items[--list_.count] : nullptr; }

  static void Give(T* p) {
    if (!list_.closed && list_.count < kKept) {
      // Built on the first object a thread keeps, to free the spares at its end.
      thread_local Closer closer;
      list_.items[list_.count++] = p;
    } else {
      Free(p);
    }
  }

 private:
  struct List {
    T* items[kKept];
    size_t count;
    bool closed;
  };
  struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      while (list_.count > 0) Free(list_.items[--list_.count]);
      list_.closed = true;
    }
  };
  static inline thread_local List list_{};
};

}  // namespace nb::base
