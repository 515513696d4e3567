#pragma once

// The middleware's operating-system layer: plain C-style functions with opaque handles.
// Failures are reported by a null handle or a false result; the port prints nothing itself.

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// Port life cycle and board support

struct LtMutex;

LtMutex* LtPortInit();
void LtPortShutdown();
bool LtBspInit();
void LtBspShutdown();
bool LtIpStackInitialize();
void LtIpStackDeinitialize();
bool LtIsIpStackInitialized();
// The crash-dump area that survives a restart: this run's copy of the file kLtCrashDumpFileName
// in the folder last given to LtSetCrashDumpFolder, at least kLtCrashDumpAreaSize bytes, read
// from the file when first asked for. What is stored in the copy reaches the file only with
// LtWriteCrashDumpArea. The area is initialised when the file is new and whenever its first word
// was cleared: the magic "LTC", every context's first-record index 0xFF, no records; that
// initialisation is written to the file at once. Any other content is left as it is, for its
// reader to judge. Null and size 0 without a folder, or when the file cannot be opened, read or
// written (LtGetCrashDumpAreaFailure says why).
void* LtGetCrashDumpMemoryArea(size_t& size);
// Writes the copy to the file; false when the file did not take it (a full disk, a file size
// limit; LtGetCrashDumpAreaFailure says why). The area handed out stays the same. Makes no call
// but pwrite, so that it may run where little else is safe; not while the folder changes.
bool LtWriteCrashDumpArea();
// Null or empty: no area. A new folder replaces the copy of the one before.
void LtSetCrashDumpFolder(const char* folder);
// Why the area was not given or not written at the last call, as text into text (cut to size);
// answers the text's full length, 0 when the area was there and written or no folder was given.
size_t LtGetCrashDumpAreaFailure(char* text, size_t size);
constexpr size_t kLtCrashDumpAreaSize = 1016;
constexpr const char* kLtCrashDumpFileName = "lattice-crashdump.bin";
bool LtIsLoggingAllowed();
// Valid between LtPortInit and LtPortShutdown.
void LtCriticalSectionEnter();
void LtCriticalSectionExit();

// ---------------------------------------------------------------------------------------------
// Memory

void* LtMemAlloc(size_t size);
void LtMemFree(void* block);
// Alignment: a power of two up to 128 (at least 8 is used); anything else answers null.
void* LtMemAllocAlignedAlways(size_t size, size_t alignment);
void LtMemFreeAlignedAlways(void* block);

// ---------------------------------------------------------------------------------------------
// Clocks. Millisecond values are 32-bit and wrap.

void LtTimeGetTimespec(timespec& out);  // calendar clock
uint64_t LtTimeGet();                   // calendar time in microseconds since the epoch
uint32_t LtTimestampGet();              // monotonic milliseconds
uint32_t LtRelativeTimeGet();
uint32_t LtTimestampIncrementMs(uint32_t timestamp, uint32_t ms);
// to - from modulo 2^32, read as signed: positive when to is later.
int32_t LtTimestampDifferenceMs(uint32_t from, uint32_t to);

// ---------------------------------------------------------------------------------------------
// Debug output

extern "C" {
typedef void (*LtDebugOutHook)(bool flag, const char* text);
void LtDebugOutDefaultImplementation(bool flag, const char* text);
LtDebugOutHook LtDebugOutSetHookC(LtDebugOutHook hook);
}
// Null re-installs the default; answers the hook now installed.
LtDebugOutHook LtDebugOutSetHook(LtDebugOutHook hook);
void LtDebugOut(bool flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LtDebugOutArgs(bool flag, const char* prefix, size_t prefixLength, const char* format,
                    va_list args) __attribute__((format(printf, 4, 0)));

// ---------------------------------------------------------------------------------------------
// System events

namespace lattice {

enum LtSystemEventModule : uint8_t {
    API = 0,
    COMM = 1,
    DEVD = 2,
    MAIN = 3,
    PORT = 4,
    ELAS = 5,
    JAVA = 6
};
enum LtSystemEventSeverity : uint8_t { ERR = 0, WRN = 1, EVT = 2, TRC = 3 };

constexpr size_t kSystemEventModuleCount = 7;
constexpr size_t kSystemEventSeverityCount = 4;

extern const char* const MODULES[kSystemEventModuleCount];
extern const char* const SEVERITY[kSystemEventSeverityCount];
// Callers test the entry before they call LtSystemEvent.
extern bool gSystemEventEnabled[kSystemEventModuleCount][kSystemEventSeverityCount];

void LtSystemEvent(LtSystemEventModule module, LtSystemEventSeverity severity, const char* format,
                   ...) __attribute__((format(printf, 3, 4)));
// ERR always on; WRN, EVT and TRC on for levels of at least 1, 2 and 3.
void LtSetSystemEventLogging(LtSystemEventModule module, uint8_t level);

}  // namespace lattice

// ---------------------------------------------------------------------------------------------
// Serial ports

enum LtSerialDataBits : uint8_t {
    LT_SERIAL_DATA_BITS_5 = 5,
    LT_SERIAL_DATA_BITS_6 = 6,
    LT_SERIAL_DATA_BITS_7 = 7,
    LT_SERIAL_DATA_BITS_8 = 8,
};
enum LtSerialParity : uint8_t {
    LT_SERIAL_PARITY_NONE = 0,
    LT_SERIAL_PARITY_ODD = 1,
    LT_SERIAL_PARITY_EVEN = 2,
    LT_SERIAL_PARITY_MARK = 3,
    LT_SERIAL_PARITY_SPACE = 4,
};
enum LtSerialStopBits : uint8_t {
    LT_SERIAL_STOP_BITS_ONE = 0,
    LT_SERIAL_STOP_BITS_ONE_AND_HALF = 1,
    LT_SERIAL_STOP_BITS_TWO = 2,
};
enum LtSerialFlowControl : uint8_t {
    LT_SERIAL_FLOW_CONTROL_NONE = 0,
    LT_SERIAL_FLOW_CONTROL_SOFTWARE = 1,
    LT_SERIAL_FLOW_CONTROL_HARDWARE = 2,
};

struct LtSerialPort;

// A send that the line does not take whole within this fails, as a TCP send does.
constexpr uint32_t kLtSerialDefaultWriteTimeoutMs = 5000;

// Exclusive, raw, reads return after readTimeoutMs of silence (rounded up to tenths of a
// second). Null when the device cannot be opened or a setting is not supported (mark or space
// parity, 1.5 stop bits, rate 0).
LtSerialPort* LtSerialOpen(const char* path, uint32_t baudRate, LtSerialDataBits dataBits,
                           LtSerialParity parity, LtSerialStopBits stopBits,
                           LtSerialFlowControl flowControl, uint32_t readTimeoutMs = 1000,
                           uint32_t writeTimeoutMs = kLtSerialDefaultWriteTimeoutMs);
// Drains output (for at most the write time-out), restores the settings found at open,
// closes. Null is ignored.
void LtSerialClose(LtSerialPort* port);
// False when a write fails or the line does not take every byte within the write time-out;
// then at once while that line is still not writable.
bool LtSerialSend(LtSerialPort* port, const void* data, uint32_t length);
// Reads until length bytes arrived or the line stayed silent; length becomes the count.
// On a read error answers false and leaves length unchanged.
bool LtSerialReceive(LtSerialPort* port, void* buffer, uint32_t& length);

// ---------------------------------------------------------------------------------------------
// IPv4 sockets

struct LtIPv4SocketAddress {
    uint32_t address;   // network byte order, as the resolver answers it
    uint16_t port;      // host byte order
    uint16_t reserved;  // always zero, so one peer always gives the same bytes
};

struct LtTcpSocket;
struct LtUdpSocket;

// Every TCP send is bounded by this time-out unless a socket is given another one.
constexpr uint32_t kLtTcpDefaultSendTimeoutMs = 5000;
// A connect whose handshake has not completed by then fails, as a stalled frame does.
constexpr uint32_t kLtTcpDefaultConnectTimeoutMs = kLtTcpDefaultSendTimeoutMs;

bool LtIPv4ResolveAddress(const char* host, uint32_t& address);
// The dotted address alone (no port); false when it does not fit.
bool LtIPv4FormatSocketAddress(const LtIPv4SocketAddress& address, size_t bufferSize, char* buffer);
void LtIPv4TcpMakeSocketAddress(LtIPv4SocketAddress& out, const uint32_t& address, uint16_t port);
void LtIPv4UdpMakeSocketAddress(LtIPv4SocketAddress& out, const uint32_t& address, uint16_t port);

LtTcpSocket* LtIPv4TcpCreateServerSocket(const uint32_t& address, uint16_t port);
// The peer's port is stored as the socket layer reports it (network byte order).
LtTcpSocket* LtIPv4TcpAccept(LtTcpSocket* server, LtIPv4SocketAddress& peer);
// Null when the peer refuses or the handshake does not complete within timeoutMs.
LtTcpSocket* LtIPv4TcpConnect(const LtIPv4SocketAddress& address,
                              uint32_t timeoutMs = kLtTcpDefaultConnectTimeoutMs);
// Sends everything or fails; a stalled peer fails the send after the socket's send time-out.
bool LtIPv4TcpSend(LtTcpSocket* socket, const void* data, uint32_t length);
bool LtIPv4TcpSetSendTimeout(LtTcpSocket* socket, uint32_t timeoutMs);
// One receive of at most length bytes; length becomes the count (0: the peer closed).
bool LtIPv4TcpRecv(LtTcpSocket* socket, void* buffer, uint32_t& length);
void LtIPv4TcpCloseSocket(LtTcpSocket* socket);

LtUdpSocket* LtIPv4UdpCreateSocket(const uint32_t& address, uint16_t port);
bool LtIPv4UdpSendTo(LtUdpSocket* socket, const LtIPv4SocketAddress& to, const void* data,
                     uint32_t length);
// from receives the sender as LtIPv4UdpMakeSocketAddress would make it.
bool LtIPv4UdpRecvFrom(LtUdpSocket* socket, LtIPv4SocketAddress& from, void* buffer,
                       uint32_t& length);
void LtIPv4UdpCloseSocket(LtUdpSocket* socket);

// A set of sockets to wait on for readability or errors. Any descriptor number works.
class LtIpSocketSet {
public:
    LtIpSocketSet();
    ~LtIpSocketSet();
    LtIpSocketSet(const LtIpSocketSet&) = delete;
    LtIpSocketSet& operator=(const LtIpSocketSet&) = delete;

    bool addIPv4TcpSocket(LtTcpSocket* socket);
    bool removeIPv4TcpSocket(LtTcpSocket* socket);
    bool addIPv4UdpSocket(LtUdpSocket* socket);
    bool removeIPv4UdpSocket(LtUdpSocket* socket);

    // Waits at most timeoutMs; answers the number of ready sockets (0 on time-out or error).
    // With no socket registered it sleeps the whole time-out.
    uint32_t select(uint32_t timeoutMs);

    // Answers from the last select.
    bool hasDataIPv4TcpSocket(LtTcpSocket* socket) const;
    bool hasErrorIPv4TcpSocket(LtTcpSocket* socket) const;
    bool hasDataIPv4UdpSocket(LtUdpSocket* socket) const;
    bool hasErrorIPv4UdpSocket(LtUdpSocket* socket) const;

private:
    struct Block;
    Block* mBlock;
};

// ---------------------------------------------------------------------------------------------
// Event groups and thread notifications

class LtEventGroup {
public:
    explicit LtEventGroup(uint32_t numberOfFlags);
    ~LtEventGroup();
    LtEventGroup(const LtEventGroup&) = delete;
    LtEventGroup& operator=(const LtEventGroup&) = delete;

    void setFlags(uint32_t flags);
    // Waits until all flags (waitAll) or any flag is set, at most timeoutMs on the monotonic
    // clock; answers the flags and clears them all, or 0 on time-out. 0 does not wait.
    uint32_t waitForFlags(bool waitAll, uint32_t timeoutMs);

private:
    uint32_t mMask;
    uint32_t mFlags;
    std::condition_variable mCondition;
    std::mutex mMutex;
};

LtEventGroup* LtEventGroupCreate(uint32_t numberOfFlags);
void LtEventGroupDelete(LtEventGroup* group);
void LtEventGroupSetFlags(LtEventGroup* group, uint32_t flags);
uint32_t LtEventGroupWait(LtEventGroup* group, bool waitAll, uint32_t timeoutMs);

using LtThreadNotification = LtEventGroup;
struct LtThread;

LtThreadNotification* LtThreadNotificationInitialize(LtThread* thread);
void LtThreadNotificationDeinitialize(LtThreadNotification* notification);
uint32_t LtThreadNotificationWait(LtThreadNotification* notification, uint32_t timeoutMs);
void LtThreadNotificationSetFlags(LtThreadNotification* notification, uint32_t flags);

// ---------------------------------------------------------------------------------------------
// Mutexes and semaphores

struct LtRecursiveMutex;
struct LtSemaphore;

LtMutex* LtMutexCreate();
void LtMutexDelete(LtMutex* mutex);
void LtMutexLock(LtMutex* mutex);
bool LtMutexTryLock(LtMutex* mutex);
void LtMutexUnlock(LtMutex* mutex);

LtRecursiveMutex* LtRecursiveMutexCreate();
void LtRecursiveMutexDelete(LtRecursiveMutex* mutex);
void LtRecursiveMutexLock(LtRecursiveMutex* mutex);
bool LtRecursiveMutexTryLock(LtRecursiveMutex* mutex);
void LtRecursiveMutexUnlock(LtRecursiveMutex* mutex);

// The maximum count is accepted and not enforced.
LtSemaphore* LtSemaphoreCreate(uint32_t initialCount, uint32_t maximumCount);
void LtSemaphoreDelete(LtSemaphore* semaphore);
void LtSemaphoreWait(LtSemaphore* semaphore);
// Waits at most ms on the monotonic clock; 0 only tests.
bool LtSemaphoreTryWait(LtSemaphore* semaphore, uint32_t ms);
void LtSemaphoreRelease(LtSemaphore* semaphore);

// ---------------------------------------------------------------------------------------------
// Threads

// Levels 0, 1, 2 map to round-robin priorities 10, 30, 50; larger values are taken as the
// priority itself. Without the privilege for real-time scheduling the default policy stays.
typedef uint8_t LtThreadPriority;
typedef void (*LtThreadEntry)(void* argument);

// The stack size is accepted and not used. The record stays valid until LtThreadDelete.
LtThread* LtThreadCreate(const char* name, uint16_t stackSize, LtThreadPriority priority,
                         LtThreadEntry entry, void* argument);
// Null for a thread the port neither created nor attached.
LtThread* LtThreadGetCurrent();
LtThread* LtThreadAttachExternal();
void LtThreadDetachExternal();
// Marks the thread as terminating, waits until its entry returned, frees the record. The entry
// must poll LtThreadIsCurrentThreadTerminating.
void LtThreadDelete(LtThread* thread);
// A thread deleted from its own entry cannot wait for itself: the port's reaper joins it once
// the thread has ended. How many threads the reaper has joined so far.
size_t LtThreadJoinedByReaper();
const char* LtThreadGetName(const LtThread* thread);
bool LtThreadIsCurrentThreadTerminating();
void LtThreadSleepMs(uint32_t ms);
void LtThreadYield();

// ---------------------------------------------------------------------------------------------
// Timers. Callbacks run on the port's timer threads, never on the thread that armed the timer.
// One timer's callbacks never overlap; a slow callback does not hold up other timers.

struct LtTimer;
typedef void (*LtTimerCallback)(LtTimer* timer);

LtTimer* LtTimerCreate(uint32_t periodMs, bool continuous, LtTimerCallback callback,
                       void* userData);
// False when already armed. A one-shot timer is idle again before its callback runs, so the
// callback may start it again.
bool LtTimerStart(LtTimer* timer);
bool LtTimerReschedule(LtTimer* timer, uint32_t newPeriodMs);
bool LtTimerStop(LtTimer* timer);
// Disarms, waits for a running callback (unless called from it) and frees. Null is accepted.
bool LtTimerDelete(LtTimer* timer);
void* LtTimerGetUserData(LtTimer* timer);
