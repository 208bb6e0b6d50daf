#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace orbelo {

void* open_shared_library(const char* soname, std::string* failure) {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library && failure) {
        const char* e = dlerror();
        *failure = e ? e : soname;
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

}  // namespace orbelo
