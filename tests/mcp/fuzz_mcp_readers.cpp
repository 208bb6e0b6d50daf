// Fuzz target of the readers of MCP input: JSON-RPC decoding, line framing, SSE events and
// the server frame. Built as a libFuzzer target with clang (-DORBELO_FUZZ=ON), and replayed
// by CTest over the corpus plus deterministic mutations of it (fuzz_replay.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orbelo::mcp;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_rpc(text);

    LineReader lines(256);
    SseReader sse(256);
    // Two feeds at a split point taken from the input, so chunk borders vary too.
    std::size_t cut = size ? data[0] % (size + 1) : 0;
    for (auto part : {text.substr(0, cut), text.substr(cut)}) {
        lines.feed(
            part, [](std::string_view l) { (void)parse_rpc(l); }, [](const orbelo::Error&) {});
        sse.feed(
            part, [](const SseEvent& e) { (void)parse_rpc(e.data); }, [](const orbelo::Error&) {});
    }
    static McpServer server({"fuzz", "1", ""}, {{"t", "", {{"type", "object"}}}},
                            [](const std::string&, const orbelo::Json&) { return text_result("ok"); });
    (void)server.handle_line(text);
    return 0;
}
