#pragma once
// A network of the test's own: moves the calling thread (and the threads and children it
// starts afterwards) into a new network namespace with its loopback up and a second address,
// so that a server bound there sees a peer that is not loopback, while no packet touches this
// machine's interfaces. The address sits on a veth pair made inside the namespace, not on lo:
// the server counts addresses of a loopback interface as loopback names. Needs the right to
// create namespaces (root, or CAP_SYS_ADMIN) and iproute2's `ip`.
#include <string>

#include "support/prerequisite.hpp"

namespace orbelo::test {

// The second address of the namespace (from 198.18.0.0/15, kept for benchmarks, never a real
// network's).
inline constexpr const char* NAMESPACE_PEER_ADDRESS = "198.18.0.1";

// NAMESPACE_PEER_ADDRESS once inside the new namespace; empty, with `why`, when the system
// refuses the namespace or its address.
std::string enter_network_namespace(std::string& why);

// A network of the whole test program: main() of every test program calls this first, before
// any thread or child exists, so that the process and all it starts afterwards (the program
// under test, its servers, a browser, the virtual desktop) live in a namespace of their own
// with only the loopback interface, up. There the program's port range is free, and nothing a
// check starts meets another instance running on this machine. False, with `why`, where the
// system refuses the namespace (the test then runs on the machine's network). Where it may,
// the program also gets a /dev/shm of its own.
bool enter_own_network(std::string& why);

// Empty when main() moved the program into a network of its own; otherwise why not.
std::string own_network_missing();

}  // namespace orbelo::test

// For a case that starts the program: skipped where the test program has no network of its
// own (failed under CI), never run on the machine's network.
#define ORBELO_REQUIRE_OWN_NETWORK()                                           \
    ORBELO_REQUIRE_PREREQUISITE(::orbelo::test::own_network_missing().empty(), \
                                "no network namespace of its own: " + ::orbelo::test::own_network_missing())
