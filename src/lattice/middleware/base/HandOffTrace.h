#pragma once

#include <cstdint>

namespace lattice {

// Steady-clock stamps of the hand-offs a frame passes on its way through a node, for the
// latency table of a round trip. Compiled in only with KDX_LATTICE_HANDOFF_TRACE (a build
// option, off by default); otherwise every call is empty. With it, the stamps are written at
// process exit to a file in the folder named by the environment variable
// KDX_LATTICE_HANDOFF_TRACE (nothing is written when it is unset). The steady clock is shared
// by the processes of one machine, so the files of two nodes can be merged.
namespace handoff {

enum Step : std::uint8_t {
    kDispatch = 0,    // a finished frame handed to the communication context's dispatch
    kSendStart = 1,   // the communication thread takes its send request
    kWritten = 2,     // the adapter's send has returned
    kReceived = 3,    // an adapter thread has the frame (onDataReceived)
    kCommResult = 4,  // the communication thread handles a received result
    kContext = 5,     // an execution context handles the received message
};

#ifdef KDX_LATTICE_HANDOFF_TRACE
void stamp(Step step, std::uint8_t messageType, std::uint16_t requestId);
// The same, for a frame as it stands in a buffer's payload.
void stampFrame(Step step, const std::uint8_t* frame);
#else
inline void stamp(Step, std::uint8_t, std::uint16_t) {}
inline void stampFrame(Step, const std::uint8_t*) {}
#endif

}  // namespace handoff

}  // namespace lattice
