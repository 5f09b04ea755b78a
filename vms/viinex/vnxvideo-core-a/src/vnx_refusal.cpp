#include <tarn/support/vnxvideo/refusal.h>

#include <dlfcn.h>

#include <vnxvideo/vnxvideo.h>

namespace Tarn { namespace Support {

namespace {

typedef const char* (*refusal_query_fn)();

// The query of the library that answers our calls: the one that defines
// vnxvideo_init (a deployment's, or a test's own double), asked by its own
// handle, since a plug-in loaded with RTLD_LOCAL does not see its libraries
// through the global scope. Null when that library has no such query.
refusal_query_fn _T_LookUp() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&vnxvideo_init), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // Already loaded (it defines the call above); this only takes a handle,
  // kept for the life of the process like the library itself.
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<refusal_query_fn>(dlsym(library, "vnxvideo_last_refusal"));
}

}  // namespace

std::string VnxRefusal__Cause() {
  static const refusal_query_fn _s_query = _T_LookUp();
  if (_s_query == nullptr) return std::string();
  const char* cause = _s_query();
  if (cause == nullptr || *cause == '\0') return std::string();
  return std::string(": ") + cause;
}

}}  // namespace Tarn::Support
