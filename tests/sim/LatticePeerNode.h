#pragma once

// A second middleware node for tests and benchmarks that need one: the middleware is one per
// process, so the other node runs in a process of its own (lattice_peer).
//
// It serves, in the context "kdx":
//   /peer/value  GET answers the stored INT32 (kPeerInitialValue at start); PUT x stores x and
//                notifies subscribers of it; SUBSCRIBE and UNSUBSCRIBE.
//   /peer/lost   a resource whose context (kPeerMissingContext) this node does not have, so a
//                request for it is refused as not understood.
//
// Command line: --serial S --port P [--transport tcp|udp|echo] [--keepalive-ms N]
//   [--liveness-ms N] [--reconnect-ms N] [--adapter-timeout-ms N] [--echo-sizes REQ,RESP]
// tcp listens with a TCP server, udp binds a UDP adapter; echo runs no middleware and answers
// every REQ bytes read with RESP bytes (the raw baseline of the link benchmark). The peer
// prints "READY" on its standard output once it serves and ends cleanly on SIGTERM or SIGINT
// (also when its parent dies).

#include <cstdint>

namespace lattice::peer {

constexpr std::int32_t kPeerInitialValue = 7;
constexpr std::uint8_t kPeerMissingContext = 9;
constexpr const char* kReadyLine = "READY";

// Exit codes besides 0.
enum : int { kExitUsage = 2, kExitMiddleware = 3, kExitLink = 4 };

// The whole program; main of lattice_peer calls it, a benchmark may too.
int runLatticePeer(int argc, char** argv);

}  // namespace lattice::peer
