#pragma once
// The parts of a key combination ("ctrl+shift+a"): a "+" that ends the text is the plus key
// itself ("ctrl++"), else an empty last part says that nothing follows the last "+".
#include <string>
#include <vector>

namespace orbelo {

inline std::vector<std::string> split_combo_parts(const std::string& combo) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = combo.find('+', start);
        if (plus == std::string::npos) {
            parts.push_back(combo.substr(start));
            break;
        }
        if (plus == combo.size() - 1) {
            if (plus == start) {
                parts.push_back("+");
            } else {
                parts.push_back(combo.substr(start, plus - start));
                parts.push_back("");
            }
            break;
        }
        parts.push_back(combo.substr(start, plus - start));
        start = plus + 1;
    }
    return parts;
}

}  // namespace orbelo
