#pragma once
// CivetWeb's accept thread ("civetweb-master") polls its listening sockets in rounds of 2 s,
// only to notice a stop request: an idle program would wake every 2 s for each server. This
// process's poll() lets that thread sleep until a connection comes or it is woken here. The
// round stays bounded (IDLE_LISTENER_ROUND_MS) so that a stop without the wake-up still ends.
#include <functional>

namespace orbelo {

inline constexpr int CIVETWEB_POLL_ROUND_MS = 2000;
inline constexpr int IDLE_LISTENER_ROUND_MS = 60000;

// Wakes every sleeping accept thread so that it looks at its stop flag.
void wake_idle_listeners();

// Runs `stop` (an mg_stop() call) while the accept threads are woken every few milliseconds,
// so that the one being stopped sees its flag at once, whenever the flag is set.
void stop_waking_listeners(const std::function<void()>& stop);

// How many accept threads sleep in the long round now (for tests).
int idle_listener_count();

}  // namespace orbelo
