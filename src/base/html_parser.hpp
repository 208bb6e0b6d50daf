#pragma once
// The HTML parser (gumbo), opened at its first use: mail texts and documents need it, the
// start-up does not.
#include <gumbo.h>

#include "base/shared_library.hpp"

namespace orbelo {

#define ORBELO_GUMBO_FUNCTIONS(F) F(gumbo_parse_with_options) F(gumbo_destroy_output) F(gumbo_get_attribute)

struct HtmlParser {
    ORBELO_GUMBO_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
    const GumboOptions* default_options = nullptr;  // the library's kGumboDefaultOptions
};

// Nothing when the library or one of its functions is missing (logged once).
const HtmlParser* html_parser();

}  // namespace orbelo
