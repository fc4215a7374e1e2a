#include "KafkaLibrary.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "KafkaLayer.h"

namespace kafka {

namespace {

struct Opened {
  std::optional<Library> library;
  std::string failure;
};

template <typename Function>
bool Resolve(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  return out != nullptr;
}

std::string Reason() {
  const char* text = dlerror();
  return text ? text : "unknown reason";
}

// Throws nothing: a KafkaException's text asks for the library, which must not be opened again
// from inside its one opening.
Opened Open(const char* name) {
  Opened out;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    out.failure = std::string("Cannot load ") + name + ": " + Reason();
    return out;
  }
  Library library;
  library.handle = handle;
  dlerror();
  bool complete = true;
#define NV_KAFKA_RESOLVE(fn) complete = complete && Resolve(handle, #fn, library.fn);
  NV_KAFKA_FUNCTIONS(NV_KAFKA_RESOLVE)
#undef NV_KAFKA_RESOLVE
  if (!complete) {
    out.failure = std::string("Cannot use ") + name + ": " + Reason();
    dlclose(handle);
    return out;
  }
  out.library = library;
  return out;
}

const Opened& OpenedOnce() {
  static const Opened opened = Open("librdkafka.so.1");
  return opened;
}

const Library& Checked(const Opened& opened) {
  if (!opened.library) throw KafkaException(Error(RD_KAFKA_RESP_ERR__FAIL, opened.failure));
  return *opened.library;
}

}  // namespace

const Library& KafkaLibrary() { return Checked(OpenedOnce()); }

const Library* KafkaLibraryIfAvailable() {
  const Opened& opened = OpenedOnce();
  return opened.library ? &*opened.library : nullptr;
}

Library OpenKafkaLibrary(const char* name) { return Checked(Open(name)); }

}  // namespace kafka
