#pragma once

// The device simulator: a middleware node in a process of its own (the middleware is one per
// process), for tests, benchmarks and a person trying the service without a watch. Its
// command line names "Quarrymoor", so the simulator enumerator finds it through the
// announcement it writes.
//
// Its built-in metadata (SimMetadata.json) starts with the middleware's own, and it runs the
// built-in services (module "LtSrv") with remote module commands allowed. Beside them it serves:
//   /Info, /System/Mode and /Device/System/Mode (GET; PUT NewState switches, 5 = application),
//   /Dev/Time (GET; PUT value in seconds), /Dev/System/Memory/Free, /Dev/Sample (a nested
//   record with absent optional members; PUT sends it back), /Dev/Slot/{index}/Name (0..3,
//   else 416), /Dev/FileSystem/{Stream,DirectoryList,DirectoryCreate,DirectoryDelete,
//   FileDelete} on the --fsroot folder (./fsroot without), /Sync/BusyState (PUT state
//   publishes it to subscribers), /Lattice/Test/Bypass (202, module "BypassProvider"),
//   /Device/Power/BatteryLevel, /Update/Info and /Update/Select with the controls
//   /SimUpdate/Script and /SimUpdate/LastSelect (SimUpdate.h), the logbook kept in ./logbook
//   (SimLogbook.h), the time-zone settings and activity trend kept in ./activity
//   (SimActivity.h), sleep history and system events (SimSleep.h), points of interest,
//   planned moves, ephemeris uploads and the plug-in install aid kept in ./poi, ./planned,
//   ./gnss and ./plugin (SimPoi.h, SimPlannedMoves.h, SimGnss.h, SimPlugin.h), the
//   system-event log /Device/SystemEvent scripted in ./systemevent (SimSystemEvent.h);
//   for tests: /Sim/Silent (never answers), /Sim/MetaRequests (the /Meta requests taken),
//   /Sim/MetadataVariant (PUT variant n: another metadata hash; answers it), /Sim/Route (PUT
//   downMs: drops every link and listens again after downMs), /Sim/Client/{Get,Subscribe}
//   (PUT path: the simulator GETs or subscribes a resource of its peer, such as
//   /net/<serial>/Lattice/Info, and answers "<result> <value>"), /Sim/Client/Notifications and
//   /Sim/Client/Last (what its subscriptions received), the firmware image transfer below
//   /Update/Transfer with its controls /Sim/Kof/* (SimKofTransfer.h), the image flashing
//   /Dev/System/UpdateLp{Miro,App,Filesystem} that pulls the image from the peer, with its
//   controls /SimFlashImage/* (SimFlashImage.h), and in the context "device":
//   /peer/value  GET answers the stored INT32 (kPeerInitialValue at start); PUT x stores x and
//                notifies subscribers of it; SUBSCRIBE and UNSUBSCRIBE.
//   /peer/lost   a resource whose context (kPeerMissingContext) this node does not have, so a
//                request for it is refused as not understood.
//
// Command line: --serial S --port P [--transport tcp|udp|pty|echo] [--link SERIAL@HOST:PORT]
//   [--name TEXT] [--free-memory N]
//   [--announce-ms N] [--no-announce] [--keepalive-ms N] [--liveness-ms N] [--reconnect-ms N]
//   [--adapter-timeout-ms N] [--line PATH] [--echo-sizes REQ,RESP] [--fsroot FOLDER/fsroot/]
// --fsroot goes last (the enumerator reads it to the end of the command line). The simulator
// announces itself in simulator.tmp beside the --fsroot folder, else in the parent of its
// working directory, unless --no-announce; the file goes when it ends. tcp listens with a TCP
// server (and with --link also keeps a route to that node's TCP server), udp binds a UDP adapter,
// pty opens a serial line on a pseudo-terminal cable and prints "PTY <path>" (the cable's other
// end, for the peer; no port needed, nothing announced) before the ready line, or with --line opens
// that serial line (a pseudo-terminal the caller set up) and prints no path; echo runs no
// middleware and answers every REQ bytes read with RESP bytes (the raw baseline of the link
// benchmark). Every answer part stays well below the 504 bytes a serial frame can hold. It prints "READY" on its standard
// output once it serves and ends cleanly on SIGTERM or SIGINT (also when its parent dies).

#include <cstdint>

namespace lattice::peer {

constexpr std::int32_t kPeerInitialValue = 7;
constexpr std::uint8_t kPeerMissingContext = 9;
constexpr const char* kReadyLine = "READY";
constexpr const char* kPtyLinePrefix = "PTY ";
// The serial line's rate; a pseudo-terminal ignores it, the peer's adapter needs one.
constexpr std::uint32_t kPtyBaudRate = 512000;
constexpr const char* kDefaultName = "Quarrymoor watch";
constexpr const char* kAnnouncementFile = "simulator.tmp";
constexpr long kAnnounceIntervalMs = 5000;

// Exit codes besides 0.
enum : int { kExitUsage = 2, kExitMiddleware = 3, kExitLink = 4 };

// The whole program; main of the simulator calls it, a benchmark may too.
int runLatticePeer(int argc, char** argv);

}  // namespace lattice::peer
