/*
 * Counts sessions per address and in total, and answers from those counts whether one more may
 * start. may_open changes nothing: the caller records what happened with opened and closed, so the
 * question and the record belong under one hold of its lock. trust keeps a short list of
 * addresses, newest last, that may also use the reserved places.
 */
#include "api/socketio/admission.hpp"

#include <algorithm>

namespace orbelo::sio {

bool SessionAdmission::is_loopback(const std::string& address) {
    if (address == "::1") return true;
    std::string v4 = address;
    if (v4.rfind("::ffff:", 0) == 0) v4 = v4.substr(7);
    return v4.rfind("127.", 0) == 0;
}

bool SessionAdmission::trusted(const std::string& address) const {
    return std::find(trusted_.begin(), trusted_.end(), address) != trusted_.end();
}

std::size_t SessionAdmission::held_by(const std::string& address) const {
    auto it = held_.find(address);
    return it == held_.end() ? 0 : it->second;
}

bool SessionAdmission::may_open(const std::string& address) const {
    if (total_ >= limits_.max_sessions) return false;
    const bool loopback = is_loopback(address);
    if (held_by(address) >= (loopback ? limits_.per_loopback : limits_.per_address)) return false;
    if (loopback || trusted(address)) return true;
    // With the defaults 512 - 64 = 448: an untrusted address is refused once 448 sessions are
    // open. A reserve as large as the table gives 0 instead of a wrapped unsigned number.
    const std::size_t open_to_all =
        limits_.max_sessions > limits_.reserved ? limits_.max_sessions - limits_.reserved : 0;
    return total_ < open_to_all;
}

void SessionAdmission::opened(const std::string& address) {
    ++held_[address];
    ++total_;
}

void SessionAdmission::closed(const std::string& address) {
    auto it = held_.find(address);
    // An address without a count leaves the total alone.
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    if (total_ > 0) --total_;
}

void SessionAdmission::trust(const std::string& address) {
    if (limits_.trusted_addresses == 0) return;
    auto it = std::find(trusted_.begin(), trusted_.end(), address);
    // Dropping the old entry first moves a returning address to the recent end.
    if (it != trusted_.end()) trusted_.erase(it);
    trusted_.push_back(address);
    while (trusted_.size() > limits_.trusted_addresses) trusted_.pop_front();
}

}  // namespace orbelo::sio
