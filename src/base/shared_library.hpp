#pragma once
// Libraries opened at their first use instead of being loaded with the program: each one costs
// the start-up its mapping and relocation (with its own dependencies) although most runs never
// call it. A user keeps a table of the functions it calls, bound here by name.
#include <string>

namespace orbelo {

// Opens `soname` once for good (RTLD_NOW | RTLD_LOCAL); nullptr when it cannot be, with the
// loader's reason in `failure`.
void* open_shared_library(const char* soname, std::string* failure = nullptr);

// The address of `name` in `library` or in one of the libraries it depends on; nullptr when absent.
void* library_symbol(void* library, const char* name);

template <class F>
bool bind_library_symbol(void* library, const char* name, F& fn) {
    fn = reinterpret_cast<F>(library_symbol(library, name));
    return fn != nullptr;
}

}  // namespace orbelo

// A table's member for the library function `fn`, typed as the function.
#define ORBELO_LIBRARY_FUNCTION(fn) decltype(&::fn) fn = nullptr;
// Binds the member `fn` of the table `api` from `library`, clearing `ok` when it is missing.
#define ORBELO_BIND_LIBRARY_FUNCTION(library, api, ok, fn) \
    ok = ::orbelo::bind_library_symbol(library, #fn, (api).fn) && ok;
