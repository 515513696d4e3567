#pragma once

#include "SimAreas.h"
#include "SimKflPaths.h"
#include "SimMoaLogbook.h"
#include "SimMoaPois.h"
#include "SimNspDevice.h"
#include "SimNspFiles.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace legacysim {

// The watch behind a simulated NSP device: clock, battery, memory areas, display, reset and
// the watch-data commands of message 11. Install it with `attach`; every request it does not
// know is left to the device's refusal. What the computer asked is counted for the tests.
class SimWatch {
public:
    using Key = std::pair<std::uint8_t, std::uint8_t>;  // message id, sub-id

    void attach(SimNspDevice& device);

    // Answers to (id, sub-id) carry these error flags instead of the answer.
    void setErrorFlags(std::uint8_t id, std::uint8_t subId, std::uint8_t errorFlags);
    // The next `times` requests of (id, sub-id) are answered with these error flags, each
    // taken anew (a resend of the same number too); later ones as usual.
    void setErrorFlagsTimes(std::uint8_t id, std::uint8_t subId, std::uint8_t errorFlags,
                            unsigned times);
    // The same for the requests of (id, sub-id) whose data starts with `address` (the address
    // of a memory request) alone.
    void setErrorFlagsAtTimes(std::uint8_t id, std::uint8_t subId, std::uint32_t address,
                              std::uint8_t errorFlags, unsigned times);
    // Requests of (id, sub-id) get no answer at all.
    void setSilent(std::uint8_t id, std::uint8_t subId, bool silent = true);

    void setBattery(std::uint8_t level);
    void setClock(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hours,
                  std::uint8_t minutes, std::uint8_t seconds);
    // year, month, day, hours, minutes, seconds.
    std::vector<int> clock() const;

    // Memory of area `id` (4 flash, 5 RAM, 6 EEPROM, 7 external flash, 11 raw log memory).
    void setMemory(std::uint8_t id, Bytes bytes);
    Bytes memory(std::uint8_t id) const;
    // The lengths the computer asked for in each read of area `id`, in order.
    std::vector<std::uint32_t> readChunks(std::uint8_t id) const;

    // PMEM slices, each a list of data blocks the watch sends one per data-next request.
    void setSlices(std::vector<std::vector<Bytes>> slices);
    // Logs the slices with the watches' ring-buffer logger into a fresh log memory (the raw
    // memory of message 11: an 18-byte header, then a ring area of `areaSize` bytes), and
    // serves the slices as the logger reads them back, oldest first. False when the logger
    // refused an item.
    bool logSlices(const std::vector<std::vector<Bytes>>& slices, std::uint32_t areaSize);
    // The reply of 11/11 as packets: each gets the length field it announces and its bytes.
    struct DataPacket {
        std::uint32_t announced;
        Bytes bytes;
    };
    // When set, the next data-next request is answered with these packets instead.
    void scriptDataNext(std::vector<DataPacket> packets);

    void setRunTimeFlags(std::uint32_t flags);
    std::uint32_t runTimeFlags() const;
    std::vector<std::uint32_t> writtenRunTimeFlags() const;
    // The reply data of 11/21 (SGEE age) and 11/41 (GLONASS age), and of 11/38 (app status).
    void setReply(std::uint8_t subId, Bytes data);
    // The answer to 11/30: the real serial at data bytes 9 to 23, cut to 15 bytes and padded
    // with zeros (a serial of 15 bytes has no terminating zero).
    void setRealSerial(const std::string& serial);

    // The settings structure of 11/0 and 11/1: a read answers these bytes as they stand (so a
    // test can make the answer short or long, or of an older firmware: 132, 70 or 69 bytes); a
    // write replaces them with what it carries.
    void setSettings(Bytes settings);
    Bytes settings() const;

    // The waypoint list of 11/2 to 11/5: 51-byte records in index order. A read past the end
    // is refused; an erase empties the list; a write appends its record.
    void setWaypoints(std::vector<Bytes> records);
    std::vector<Bytes> waypoints() const;
    // The record size of the watch's firmware (51; 34 on firmware 1.0): reads answer the index
    // and that many bytes, writes shorter than the index and a record are refused.
    void setWaypointRecordSize(std::size_t size);
    // The count 11/2 answers in place of the list's size (a watch that claims more than it
    // holds); 0 answers the list's size again.
    void setWaypointCount(std::uint32_t count);

    // The accessory's custom-mode store (11/14 read from 0, 11/15 erase, 11/16 write, 11/17
    // validate) and the ephemeris of 11/18 (11/20 activates it). An erase leaves the store
    // empty; a write puts its bytes at its address.
    void setCustomModes(Bytes image);
    Bytes customModes() const;
    Bytes sgee() const;

    // KFL data served as answer chains, `portion` bytes an answer: the path descriptors (18/2),
    // the settings descriptors (17/4), the settings block (17/0) and the answer to every path
    // query (18/0). Path values (18/1) are acknowledged packet by packet.
    void setBlob(std::uint8_t id, std::uint8_t subId, Bytes blob);
    Bytes blob(std::uint8_t id, std::uint8_t subId) const;
    void setPortion(std::size_t portion);
    // The settings block as a third-generation watch keeps it: each complete write (17/1)
    // changes the members it carries in the block a read (17/0) answers and keeps the rest
    // (read with the descriptors of 18/2; without them the write becomes the block). Off,
    // writes are only recorded.
    void keepWrittenSettings(bool keep = true);

    // Sends a request of the watch's own (message 18) to the computer; the connection id is
    // the watch's unless `request` sets one.
    void sendRequest(NspMessage request);
    // What the computer sent back to the watch's own requests: acknowledgements, error
    // replies and answer packets, in order. Answer packets are acknowledged unless held.
    std::vector<NspMessage> hostReplies() const;
    // While held, the acknowledgements of answer packets wait; releasing sends them.
    void holdAnswerAcks(bool hold);

    // The dive computer's file system, logbook entries and written settings blocks.
    SimNspFiles& files() { return mFiles; }
    // The third-generation watch's logbook, answered once entries are set.
    SimMoaLogbook& logbook() { return mLogbook; }
    // The third-generation watch's binary data areas: their table (11/33) and finalizes (11/24,
    // 11/39); the areas' bytes are the raw memory (area 11).
    SimAreas& binaryAreas() { return mBinaryAreas; }
    const SimAreas& binaryAreas() const { return mBinaryAreas; }
    // The third-generation watch's single KFL values by path (18/0, 18/1 beside the logbook)
    // and its points of interest (11/2, 11/4, 11/36, 11/37), once set.
    SimKflPaths& kflPaths() { return mKflPaths; }
    SimMoaPois& pois() { return mPois; }
    const SimMoaPois& pois() const { return mPois; }

    // The update loader's part. With a restart hook set, the system commands reset (2/0),
    // update mode (2/2) and start application (2/3) are acknowledged and handed to the hook by
    // sub-id (it runs under the watch's lock: it only takes note), and the firmware commands
    // are taken: the upload start (14/0) and each data chunk (14/1) are recorded, the finish
    // (14/3) acknowledged, or refused as not supported when so set.
    // A new firmware starts with none of the user's settings: the settings structure zeroed, no
    // waypoints, custom modes or POIs, and the settings block as the watch started with it.
    // The raw memory is kept whole: logs, routes and modes, and the binary areas with their
    // checksums.
    void forgetUserData();
    using RestartHook = std::function<void(std::uint8_t subId)>;
    void setRestartHook(RestartHook hook);
    void setFinishSupported(bool supported);
    std::vector<Bytes> firmwareStarts() const;
    std::vector<Bytes> firmwareChunks() const;

    // How many requests of (id, sub-id) came in.
    unsigned count(std::uint8_t id, std::uint8_t subId) const;
    // Every request the watch saw, in order.
    std::vector<NspMessage> requests() const;

private:
    bool handle(const NspMessage& request, std::vector<NspMessage>& answers);
    bool execute(const NspMessage& request, std::vector<NspMessage>& answers);
    void memoryRequest(const NspMessage& request, std::vector<NspMessage>& answers);
    void dataNext(const NspMessage& request, std::vector<NspMessage>& answers);
    bool waypointRequest(const NspMessage& request, std::vector<NspMessage>& answers);
    // A memory read or write of a store addressed from 0.
    void storeRequest(Bytes& store, bool read, const NspMessage& request,
                      std::vector<NspMessage>& answers);
    bool chainAnswer(const NspMessage& request, std::vector<NspMessage>& answers);
    // Takes a packet that answers one of the watch's own requests.
    void hostReply(const NspMessage& reply, std::vector<NspMessage>& answers);

    SimNspDevice* mDevice = nullptr;
    SimNspFiles mFiles;
    SimMoaLogbook mLogbook;
    SimAreas mBinaryAreas;
    SimKflPaths mKflPaths;
    SimMoaPois mPois;
    std::map<Key, Bytes> mBlobs;
    bool mKeepSettings = false;
    Bytes mFirstSettings;
    std::size_t mPortion = 200;
    std::vector<NspMessage> mHostReplies;
    bool mHoldAcks = false;
    std::vector<NspMessage> mHeldAcks;

    RestartHook mRestartHook;
    bool mFinishSupported = true;
    std::vector<Bytes> mFirmwareStarts;
    std::vector<Bytes> mFirmwareChunks;

    mutable std::mutex mMutex;
    std::map<Key, std::uint8_t> mErrorFlags;
    std::map<Key, std::pair<std::uint8_t, unsigned>> mCountedErrorFlags;
    std::map<std::pair<Key, std::uint32_t>, std::pair<std::uint8_t, unsigned>> mAddressErrorFlags;
    std::set<Key> mSilent;
    std::map<Key, unsigned> mCounts;
    std::vector<NspMessage> mRequests;
    std::uint8_t mBattery = 80;
    std::uint16_t mYear = 2020;
    std::uint8_t mMonth = 1, mDay = 1, mHours = 0, mMinutes = 0, mSeconds = 0;
    std::map<std::uint8_t, Bytes> mMemory;
    std::map<std::uint8_t, std::vector<std::uint32_t>> mReadChunks;
    std::vector<std::vector<Bytes>> mSlices;
    std::size_t mSlice = 0;
    std::size_t mBlock = 0;
    std::vector<DataPacket> mScriptedDataNext;
    bool mDataNextScripted = false;
    std::uint32_t mRunTimeFlags = 0;
    std::vector<std::uint32_t> mWrittenFlags;
    std::map<std::uint8_t, Bytes> mReplies;
    std::vector<Bytes> mWaypoints;
    std::size_t mWaypointRecord = 51;
    std::uint32_t mWaypointCount = 0;
    Bytes mCustomModes;
    Bytes mSgee;
    Bytes mSettings = Bytes(188, 0);
    bool mHaveLast = false;
    NspMessage mLast;
    std::vector<NspMessage> mLastAnswers;
};

}  // namespace legacysim
