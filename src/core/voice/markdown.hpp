#pragma once
// Model answers as safe HTML for the capsule windows.
#include <string>

namespace orbelo {

// CommonMark to HTML: raw HTML is shown as text (escaped), unsafe link targets are dropped, and
// every single line break becomes a <br />. An empty text gives the empty text.
std::string render_markdown(const std::string& text);

}  // namespace orbelo
