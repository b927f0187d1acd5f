#include "core/unload_hook.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The handle of this shared object (or executable) that its static destructors and atexit
// handlers are registered under; defined by the C runtime's start files.
extern "C" void* __dso_handle;

namespace Processing::ZAV::Plugins::Lib {

namespace {

struct kept_object {
  kept_object* next;
  void* object;
  void (*release)(void*) noexcept;
};

// Static storage only: constant-initialised and trivially destructible, so it is intact from
// before the first constructor until after the last destructor.
constinit std::atomic<kept_object*> kept_list{nullptr};
constinit std::atomic<bool> exit_handler_registered{false};
constinit std::atomic<bool> exiting{false};

void on_process_exit() {
  exiting.store(true, std::memory_order_release);
}

// Runs when this copy of the library is unloaded or when the process exits, in either case after
// the exit handlers registered since the first kept object (see the header).
__attribute__((destructor)) void release_kept_objects() {
  if (exiting.load(std::memory_order_acquire)) return;
  kept_object* kept = kept_list.exchange(nullptr, std::memory_order_acq_rel);
  if (!kept) return;
  // The library's static objects go first, while the kept objects they may use still live. This
  // is what the C runtime does after this destructor; later it finds nothing left to run.
  __cxxabiv1::__cxa_finalize(&__dso_handle);
  // Objects kept during those destructors come first: they are the newest.
  kept_object* late = kept_list.exchange(nullptr, std::memory_order_acq_rel);
  for (kept_object* list : {late, kept}) {
    while (list) {
      kept_object* next = list->next;
      list->release(list->object);
      delete list;
      list = next;
    }
  }
}

}  // namespace

void keep_until_unload(void* object, void (*release)(void*) noexcept) noexcept {
  // Without the handler exit could not be told from an unload, so nothing is ever released.
  if (!exit_handler_registered.exchange(true, std::memory_order_acq_rel) &&
      std::atexit(on_process_exit) != 0)
    on_process_exit();
  auto* record = new (std::nothrow) kept_object{nullptr, object, release};
  if (!record) return;
  record->next = kept_list.load(std::memory_order_relaxed);
  while (!kept_list.compare_exchange_weak(record->next, record, std::memory_order_acq_rel)) {
  }
}

}  // namespace Processing::ZAV::Plugins::Lib
