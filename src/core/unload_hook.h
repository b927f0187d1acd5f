// Process-wide objects that must outlive process exit but not an unload of the library.
//
// Some objects are created once, on first use, and are never destroyed while the process exits:
// threads that the application left running and the destructors of other static objects may still
// use them then. When a host unloads the library with dlclose instead, nothing can use them any
// more, and leaving them behind would leak them once per load. An object handed to
// keep_until_unload is therefore freed when this copy of the library is unloaded and left alone at
// process exit.
//
// At an unload the library's static objects are destroyed first, then the kept objects, newest
// first. Exit is told apart from an unload by a handler registered with atexit on the first
// keep_until_unload: it runs at exit before the library's destructor, and at an unload only after
// it. A library whose first kept object is made before main (from another library's static
// constructor) frees its kept objects at exit too, after every exit handler registered in main.
#pragma once

namespace Processing::ZAV::Plugins::Lib {

// Registers `object` to be released by `release(object)` at unload. Never throws: when even the
// small record cannot be allocated, the object simply stays allocated.
void keep_until_unload(void* object, void (*release)(void*) noexcept) noexcept;

template <typename T>
T* keep_until_unload(T* object) noexcept {
  keep_until_unload(object, [](void* kept) noexcept { delete static_cast<T*>(kept); });
  return object;
}

}  // namespace Processing::ZAV::Plugins::Lib
