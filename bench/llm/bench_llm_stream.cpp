// Time the LLM facade adds to a streamed reply: from the moment the fake server writes the
// first event to the moment the caller sees it, and for the whole stream, through
// LLMClient::stream_chat and through a plain libcurl read of the same stream, in one run.
//
//   bench_llm_stream [rounds=50] [chunks=200]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/llm/llm_client.hpp"
#include "fakes/fake_http.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Written by the fake server's handler and read by the main thread, hence atomic. Server and
// readers share one process and one clock, so the stamps can be subtracted. Each stream overwrites
// it, so a round must use the value before it starts its next request.
std::atomic<long long> first_written_ns{0};

// Counts from the steady clock's arbitrary epoch: only differences between two readings mean
// anything.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The blank line made by the second newline is what ends a server-sent event.
std::string chunk_line(int i) {
    orbelo::Json j = {
        {"model", "mistral-small-2603"},
        {"choices", orbelo::Json::array({{{"index", 0}, {"delta", {{"content", "mot" + std::to_string(i) + " "}}}}})}};
    return "data: " + j.dump() + "\n\n";
}

struct Sample {
    double first_us = 0;
    double total_us = 0;
};

// Takes its own copy to sort. With an even count it returns the upper of the two middle values:
// for 50 samples, v[25], the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Stamps only the first delivery, zero meaning that none has come yet. It must return the full
// size * n: libcurl takes another count as a write error and aborts the transfer.
size_t curl_write(char*, size_t size, size_t n, void* user) {
    auto* first = static_cast<long long*>(user);
    if (*first == 0) *first = now_ns();
    return size * n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const int chunks = argc > 2 ? std::atoi(argv[2]) : 200;

    orbelo::test::FakeHttpServer server;
    server.server().Post("/v1/chat/completions", [chunks](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        // httplib calls the provider again until done(), and each call sends one event. The
        // counter lives in the lambda, made anew for each request, so every stream starts at 0.
        res.set_chunked_content_provider("text/event-stream",
                                         [chunks, i = 0](std::size_t, httplib::DataSink& sink) mutable {
                                             if (i < chunks) {
                                                 const std::string line = chunk_line(i);
                                                 // Stamped before the write: after it, a reader could
                                                 // see the event before the stamp was taken.
                                                 if (i == 0) first_written_ns = now_ns();
                                                 sink.write(line.data(), line.size());
                                                 ++i;
                                                 return true;
                                             }
                                             const std::string end = "data: [DONE]\n\n";
                                             sink.write(end.data(), end.size());
                                             // Ends the chunked body; returning false instead
                                             // would cancel the response.
                                             sink.done();
                                             return true;
                                         });
    });
    server.start();

    orbelo::MistralProvider::Options o;
    o.base_url = server.url();
    o.api_key = [] { return orbelo::Result<std::string>("bench-key"); };
    orbelo::LLMClient client("mistral-small-2603", std::make_unique<orbelo::MistralProvider>(o));
    const std::vector<orbelo::LLMMessage> messages = {orbelo::make_message("user", "Bonjour")};

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = server.url() + "/v1/chat/completions";
    const std::string body = "{\"model\":\"mistral-small-2603\",\"stream\":true,\"messages\":[]}";

    std::vector<double> facade_first, facade_total, curl_first, curl_total;
    // Both reads run in each round, so a drift in the machine's load touches both series.
    for (int r = 0; r < rounds; ++r) {
        // Facade.
        long long seen = 0;
        const long long start = now_ns();
        auto st = client.stream_chat(messages, {}, [&](const orbelo::LLMStreamEvent&) {
            if (seen == 0) seen = now_ns();
            return true;
        });
        const long long end = now_ns();
        if (!st) {
            std::fprintf(stderr, "stream failed: %s\n", st.error().message.c_str());
            return 1;
        }
        // Counted from the server's write, so connecting and sending the request are left out
        // here; they are in the total. Nanoseconds become microseconds: 85,000 gives 85.0.
        facade_first.push_back((seen - first_written_ns) / 1000.0);
        facade_total.push_back((end - start) / 1000.0);

        // Plain libcurl, same stream.
        // A fresh handle per stream, like the facade's client.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: text/event-stream");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
        // Must be zero again for each stream, or curl_write would keep the old stamp.
        long long first_byte = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Makes the request a POST. libcurl keeps the pointer without copying, so body must
        // outlive the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &first_byte);
        const long long cstart = now_ns();
        curl_easy_perform(curl);
        const long long cend = now_ns();
        curl_first.push_back((first_byte - first_written_ns) / 1000.0);
        curl_total.push_back((cend - cstart) / 1000.0);
        // The handle only refers to the list, so it is freed once the transfer is over.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();

    std::printf("rounds %d, %d chunks per stream (medians, microseconds)\n", rounds, chunks);
    std::printf("%-14s %18s %14s\n", "", "first event", "whole stream");
    std::printf("%-14s %18.1f %14.1f\n", "plain libcurl", median(curl_first), median(curl_total));
    std::printf("%-14s %18.1f %14.1f\n", "LLM facade", median(facade_first), median(facade_total));
    // A difference of medians, not the median of per-round differences; noise can make it
    // negative.
    std::printf("%-14s %18.1f %14.1f\n", "added", median(facade_first) - median(curl_first),
                median(facade_total) - median(curl_total));
    return 0;
}
