/*
 * Opens the gumbo library at the first call and gives each caller the same function table, or null
 * for the rest of the process if that one attempt failed.
 */
#include "base/html_parser.hpp"

#include <string>

#include "base/log.hpp"

namespace orbelo {

const HtmlParser* html_parser() {
    static const HtmlParser* loaded = []() -> const HtmlParser* {
        std::string failure;
        void* library = open_shared_library(ORBELO_GUMBO_SONAME, &failure);
        auto* api = new HtmlParser();
        bool ok = library != nullptr;
#define ORBELO_BIND_GUMBO(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *api, ok, fn)
        ORBELO_GUMBO_FUNCTIONS(ORBELO_BIND_GUMBO)
#undef ORBELO_BIND_GUMBO
        api->default_options = static_cast<const GumboOptions*>(library_symbol(library, "kGumboDefaultOptions"));
        // The table is kept until the process ends; without the options symbol it is discarded
        // whole.
        if (ok && api->default_options) return api;
        get_logger("html")->warn("Analyseur HTML indisponible ({}): textes lus tels quels",
                                 failure.empty() ? std::string(ORBELO_GUMBO_SONAME) : failure);
        delete api;
        return nullptr;
    }();
    return loaded;
}

}  // namespace orbelo
