// A small Socket.IO server for the client-library checks and the bench: CivetWeb on a loopback
// port with a few handlers. Prints "PORT <n>" once it listens; SIGTERM or SIGINT stops it.
//
//   sio_test_server [--port N] [--token T] [--ping-interval MS] [--ping-timeout MS]
//                   [--max-payload BYTES]
#include <civetweb.h>
#include <openssl/sha.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "api/socketio/server.hpp"
#include "base/threads.hpp"
#include "base/idle_listeners.hpp"

using orbelo::Json;
using namespace orbelo::sio;

namespace {

// Each digest byte becomes two lowercase hex digits, padded with a zero (0x0a gives "0a"), so the
// 32-byte SHA-256 digest is always 64 characters, for empty input too.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    // Room for two digits and the NUL that snprintf writes after them.
    char buf[3];
    for (unsigned char c : digest) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex;
}

// Gates released by the "release" event: "hold" waits on one, which proves that handlers do
// not share a thread.
struct Gates {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex. A name is created closed on first use and, once opened, stays open, so a
    // release that comes before its hold is not lost.
    std::map<std::string, bool> open;

    bool wait(const std::string& name) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping and after each wake-up; a gate still closed
        // after 30 seconds gives false, which the "hold" handler passes on to the client.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return open[name]; });
    }
    void release(const std::string& name) {
        {
            std::lock_guard lock(mutex);
            open[name] = true;
        }
        // Waiters on different names share this one condition variable, so all of them must wake
        // and look at their own entry.
        cv.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Port 0 lets the system pick a free port; the one really bound is read back further down and
    // printed.
    int port = 0;
    std::string token;
    SocketIoOptions options;
    // Options come in key and value pairs, hence the step of two and the bound on i + 1, which
    // keeps argv[i + 1] a real argument.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--port")
            port = std::atoi(value.c_str());
        else if (key == "--token")
            token = value;
        else if (key == "--ping-interval")
            options.ping_interval = std::chrono::milliseconds(std::atol(value.c_str()));
        else if (key == "--ping-timeout")
            options.ping_timeout = std::chrono::milliseconds(std::atol(value.c_str()));
        else if (key == "--max-payload")
            options.max_payload = std::strtoull(value.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "option inconnue: %s\n", key.c_str());
            return 2;
        }
    }

    // Both signals are blocked before CivetWeb starts its threads, so that none of them is
    // interrupted and the signal stays pending until sigwait below takes it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below
    // Writing to a socket whose client has gone then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    mg_init_library(MG_FEATURES_WEBSOCKET);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    // Names and values alternate and a null pointer ends the list. CivetWeb keeps a worker thread
    // busy for as long as a request or WebSocket lasts, so num_threads bounds how many polls can
    // be held at once.
    const char* config[] = {"listening_ports",
                            listen.c_str(),
                            "num_threads",
                            "128",
                            "enable_keep_alive",
                            "yes",
                            "tcp_nodelay",
                            "1",
                            "request_timeout_ms",
                            "60000",
                            "websocket_timeout_ms",
                            "60000",
                            nullptr};
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, config);
    if (!ctx) {
        std::fprintf(stderr, "impossible d'écouter sur %s\n", listen.c_str());
        return 1;
    }

    // Declared outside the block below so that it outlives the server, whose handlers hold a
    // reference to it.
    Gates gates;
    {
        SocketIoServer sio(options);
        sio.on_connect([&](const ConnectRequest& req) {
            if (token.empty()) return ConnectVerdict::accept();
            // An auth value that is not an object counts as an empty token, which cannot match
            // here because the expected token is not empty.
            std::string given = req.auth.is_object() ? orbelo::json_string(req.auth, "token") : "";
            if (given != token) return ConnectVerdict::refuse("unauthorized", Json{{"reason", "token"}});
            return ConnectVerdict::accept();
        });
        sio.on("echo", [&](const EventCall& ev) {
            // With an acknowledgement the arguments go back as its payload; without one they
            // return as an event of the same name.
            if (ev.ack)
                ev.ack(ev.args);
            else
                sio.emit_args(ev.sid, "echo", ev.args);
        });
        sio.on("binary", [&](const EventCall& ev) {
            if (ev.args.empty() || !ev.args[0].is_binary()) {
                if (ev.ack) ev.ack(Json::array({Json{{"error", "not binary"}}}));
                return;
            }
            const auto& bytes = ev.args[0].get_binary();
            Json info = {{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
            if (ev.ack) ev.ack(Json::array({info}));
            // The bytes travel back beside the size and hash computed here, so the client can
            // check both directions from one event.
            sio.emit_args(ev.sid, "binary_back", Json::array({Json::binary(bytes), info}));
        });
        sio.on("ask", [&](const EventCall& ev) {
            // The server asks the client, waits for its acknowledgement, then reports it.
            auto answer = sio.call(ev.sid, "question", ev.args, std::chrono::seconds(10));
            // A call that brought no answer is reported as null, so the client gets an "answer"
            // event in both cases.
            sio.emit(ev.sid, "answer", answer ? *answer : Json(nullptr));
        });
        sio.on("thread", [&](const EventCall& ev) {
            if (ev.ack) ev.ack(Json::array({orbelo::current_thread_name()}));
        });
        sio.on("hold", [&](const EventCall& ev) {
            std::string gate = ev.args.empty() ? "" : ev.args[0].get<std::string>();
            // The session id is part of the key, so two clients using the same gate name do not
            // open each other's gate.
            bool released = gates.wait(ev.sid + gate);
            if (ev.ack) ev.ack(Json::array({released}));
        });
        sio.on("release", [&](const EventCall& ev) {
            std::string gate = ev.args.empty() ? "" : ev.args[0].get<std::string>();
            gates.release(ev.sid + gate);
            if (ev.ack) ev.ack();
        });
        sio.on("kick", [&](const EventCall& ev) { sio.disconnect(ev.sid); });
        sio.on("sessions", [&](const EventCall& ev) {
            if (ev.ack) ev.ack(Json::array({sio.session_count(), sio.connected_sids().size()}));
        });
        // The handlers are all registered before requests can reach the server.
        sio.attach(ctx);

        mg_server_port ports[4];
        int n = mg_get_server_ports(ctx, 4, ports);
        std::printf("PORT %d\n", n > 0 ? ports[0].port : 0);
        // Standard output is buffered when it goes to a pipe; without the flush, a parent process
        // waiting for the PORT line would not see it.
        std::fflush(stdout);

        int sig = 0;
        sigwait(&signals, &sig);
        // Sessions are ended first because mg_stop waits for CivetWeb's threads to finish, and the
        // block's end destroys the server only after that.
        sio.shutdown();
        orbelo::stop_waking_listeners([ctx] { mg_stop(ctx); });
    }
    return 0;
}
