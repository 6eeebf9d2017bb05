// SPDX-License-Identifier: MIT
#include "platform/archive/archive_library.h"

#include <dlfcn.h>

namespace dos::archive_library {
namespace {

struct Library {
  Functions functions;
  std::string error;
  bool loaded = false;
};

const Library& TheLibrary() {
  static const Library library = [] {
    Library l;
    l.loaded = LoadFrom(LibraryName(), l.functions, l.error);
    return l;
  }();
  return library;
}

// A function pointer from the object dlsym gives (POSIX guarantees the two
// have the same representation).
template <typename Pointer>
bool Resolve(void* handle, const char* name, Pointer& out) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return false;
  out = reinterpret_cast<Pointer>(symbol);
  return true;
}

}  // namespace

bool LoadFrom(const char* soname, Functions& out, std::string& error) {
  // Never closed: the drives use it until the program ends. The name is the
  // library's own (no path), so the system's search finds it as it finds
  // every linked library.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = std::string(soname) + " cannot be loaded: " + (why ? why : "unknown reason");
    return false;
  }
  Functions loaded;
  const char* missing = nullptr;
#define DOS_ARCHIVE_RESOLVE(name) \
  if (!missing && !Resolve(handle, #name, loaded.name)) missing = #name;
  DOS_ARCHIVE_FUNCTIONS(DOS_ARCHIVE_RESOLVE)
#undef DOS_ARCHIVE_RESOLVE
  if (missing) {
    error = std::string(soname) + " has no " + missing;
    ::dlclose(handle);
    return false;
  }
  out = loaded;
  return true;
}

const Functions* Load(std::string& error) {
  const Library& library = TheLibrary();
  if (library.loaded) return &library.functions;
  error = library.error;
  return nullptr;
}

const char* LibraryName() { return DOS_LIBARCHIVE_SONAME; }

const Functions& Loaded() { return TheLibrary().functions; }

}  // namespace dos::archive_library
