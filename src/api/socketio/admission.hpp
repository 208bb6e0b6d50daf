#pragma once
// Who may open an Engine.IO session: the session table is bounded, each client address holds
// a few sessions at most, and the last part of the table is kept for loopback and for the
// addresses whose clients the application accepted (the paired phone), so that handshakes,
// which need no token, from many other addresses cannot lock those out. Not thread-safe: the
// server calls it under its own lock.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace orbelo::sio {

struct AdmissionLimits {
    std::size_t max_sessions = 512;
    std::size_t per_address = 8;
    // Loopback carries the desktop's own clients and, through a tunnel, remote ones: more room.
    std::size_t per_loopback = 32;
    // Places of the table only loopback and trusted addresses may take.
    std::size_t reserved = 64;
    // Accepted addresses remembered as trusted, the most recent ones.
    std::size_t trusted_addresses = 4;
};

class SessionAdmission {
public:
    explicit SessionAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

    bool may_open(const std::string& address) const;
    void opened(const std::string& address);
    void closed(const std::string& address);
    // The application accepted a client from this address.
    void trust(const std::string& address);
    bool trusted(const std::string& address) const;

    std::size_t size() const { return total_; }
    std::size_t held_by(const std::string& address) const;

    // 127.0.0.0/8, ::1 and IPv4-mapped loopback.
    static bool is_loopback(const std::string& address);

private:
    AdmissionLimits limits_;
    std::unordered_map<std::string, std::size_t> held_;
    std::size_t total_ = 0;
    std::deque<std::string> trusted_;
};

}  // namespace orbelo::sio
