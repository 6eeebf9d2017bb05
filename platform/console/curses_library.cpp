// SPDX-License-Identifier: MIT
#include "platform/console/curses_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace con::curses {
namespace {

struct Loading {
  Library library;
  bool loaded = false;
};

// A function or variable pointer from the object dlsym gives (POSIX
// guarantees the representations agree).
template <typename Pointer>
bool Resolve(void* handle, const char* name, Pointer& out) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return false;
  out = reinterpret_cast<Pointer>(symbol);
  return true;
}

// Never closed: the terminal is used until the program ends. The name is the
// library's own (no path), so the system's search finds it as it finds a
// linked library; its terminfo library comes with it, and its names are
// found through the same handle.
Loading LoadLibrary() {
  Loading out;
  void* handle = ::dlopen(CON_NCURSES_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "%s cannot be loaded (%s): the screen is shown as a transcript\n", CON_NCURSES_SONAME,
                 why ? why : "unknown reason");
    return out;
  }
  Library& l = out.library;
  const char* missing = nullptr;
#define CON_CURSES_RESOLVE(name) \
  if (!missing && !Resolve(handle, #name, l.name)) missing = #name;
  CON_CURSES_FUNCTIONS(CON_CURSES_RESOLVE)
  CON_CURSES_VARIABLES(CON_CURSES_RESOLVE)
  CON_CURSES_RESOLVE(setupterm)
  CON_CURSES_RESOLVE(del_curterm)
  CON_CURSES_RESOLVE(cur_term)
#undef CON_CURSES_RESOLVE
  if (missing) {
    std::fprintf(stderr, "%s has no %s: the screen is shown as a transcript\n", CON_NCURSES_SONAME, missing);
    ::dlclose(handle);
    out.library = Library{};
    return out;
  }
  out.loaded = true;
  return out;
}

const Loading& TheLibrary() {
  static const Loading loading = LoadLibrary();
  return loading;
}

}  // namespace

const Library* Load() {
  const Loading& loading = TheLibrary();
  return loading.loaded ? &loading.library : nullptr;
}

const Library& Loaded() { return TheLibrary().library; }

}  // namespace con::curses
