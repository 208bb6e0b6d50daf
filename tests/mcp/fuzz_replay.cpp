// Replays the fuzz target over every corpus file and FUZZ_MUTATIONS deterministic mutations
// of each (bit flips, truncations, splices, repeats), so CTest exercises it on any compiler.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Reads each entry of the given folder as one binary string and feeds it to the target, first
// untouched and then as 2000 mutated copies. Each copy starts from the original seed, so mutations
// never stack. The target's return value is ignored: only a crash or abort inside it fails the
// replay, while a missing argument or an empty folder exits with 2.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
constexpr int FUZZ_MUTATIONS = 2000;

void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    std::vector<std::string> corpus;
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        corpus.push_back(ss.str());
    }
    if (corpus.empty()) return 2;
    std::mt19937 rng(12345);
    std::size_t runs = 0;
    for (const auto& seed : corpus) {
        run(seed);
        ++runs;
        for (int i = 0; i < FUZZ_MUTATIONS; ++i) {
            std::string s = seed;
            switch (rng() % 5) {
                case 0:
                    // The emptiness guard avoids a modulo by zero. The shift flips exactly one bit
                    // of one byte.
                    if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                    break;
                case 1: s.resize(s.empty() ? 0 : rng() % s.size()); break;
                case 2: s.insert(rng() % (s.size() + 1), corpus[rng() % corpus.size()]); break;
                // Index 7 picks the literal's terminating NUL, so NUL runs occur too. A run can
                // reach 300 characters, past the 256 limit the target gives its readers.
                case 3: s.insert(rng() % (s.size() + 1), std::string(1 + rng() % 300, "{[\"\\\n\r:"[rng() % 8])); break;
                case 4:
                    if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 16);
                    break;
            }
            run(s);
            ++runs;
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return 0;
}
