#pragma once
// A network of the test's own: moves the calling thread (and the threads and children it
// starts afterwards) into a new network namespace with its loopback up and a second address,
// so that a server bound there sees a peer that is not loopback, while no packet touches this
// machine's interfaces. The address sits on a veth pair made inside the namespace, not on lo:
// the server counts addresses of a loopback interface as loopback names. Needs the right to
// create namespaces (root, or CAP_SYS_ADMIN) and iproute2's `ip`.
#include <string>

namespace orbelo::test {

// The second address of the namespace (from 198.18.0.0/15, kept for benchmarks, never a real
// network's).
inline constexpr const char* NAMESPACE_PEER_ADDRESS = "198.18.0.1";

// NAMESPACE_PEER_ADDRESS once inside the new namespace; empty, with `why`, when the system
// refuses the namespace or its address.
std::string enter_network_namespace(std::string& why);

}  // namespace orbelo::test
