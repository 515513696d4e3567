#pragma once

// Device behaviours for the scripted NSP peer: continuation chains, acknowledged split writes,
// device-initiated requests, a file store with directory listings, and KBEM record streams
// built by code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/base/NspData.h"

namespace devicetest {

using Bytes = std::vector<std::uint8_t>;

// One KBEM record of `size` bytes in all (at least 2), its payload filled from `fill`.
inline Bytes kbemRecord(std::uint32_t size, std::uint8_t fill = 0x11) {
    Bytes record;
    if (size - 2 < 0xFF) {
        record = {0x01, static_cast<std::uint8_t>(size - 2)};
    } else {
        record = {0x01, 0xFF, 0, 0, 0, 0};
        Task::NspData::put32(record.data() + 2, size - 6);
    }
    record.resize(size, fill);
    return record;
}

// A stream header (when asked) followed by `count` records of `size` bytes, each filled with
// its own index so that a misplaced record shows.
inline Bytes kbemStream(bool header, std::uint32_t count, std::uint32_t size) {
    Bytes stream;
    if (header) stream = {'K', 'B', 'E', 'M', 1, 0, 0, 0};
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes record = kbemRecord(size, static_cast<std::uint8_t>(i));
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return stream;
}

// An answer of a continuation chain: word, final flag, portion.
inline Parley::NspPacket chainAnswer(const Parley::NspPacket& request, std::uint32_t word,
                                     bool final, const Bytes& portion) {
    Parley::NspPacket answer = NspPeer::answerTo(request);
    Task::NspData::put32(answer.data, word);
    Task::NspData::put16(answer.data + 4, final ? 1 : 0);
    std::copy(portion.begin(), portion.end(), answer.data + 6);
    answer.dataSize = static_cast<std::uint32_t>(6 + portion.size());
    return answer;
}

// A device that hands out a data set in portions: the answer to the i-th request is the i-th
// portion, with word i + 1 (or the words given), the last one final.
struct ChainDevice {
    std::vector<Bytes> portions;
    std::vector<std::uint32_t> words;

    NspPeer::Script script() {
        auto served = std::make_shared<std::size_t>(0);
        return [this, served](const Parley::NspPacket& request) {
            const std::size_t i = (*served)++;
            if (i >= portions.size()) return std::vector<Parley::NspPacket>{};
            const std::uint32_t word = i < words.size() ? words[i] : static_cast<std::uint32_t>(i + 1);
            return std::vector<Parley::NspPacket>{
                chainAnswer(request, word, i + 1 == portions.size(), portions[i])};
        };
    }
};

// A device-initiated request of the KFL path message, sent by the peer before anything is
// asked, and caught by a request handler on the host as the device handler would.
struct DeviceRequest {
    explicit DeviceRequest(NspRig& rig, std::uint8_t subId, std::uint8_t highFlags,
                           std::uint16_t number) {
        Parley::NspPacket request;
        request.id = 18;
        request.subId = subId;
        request.flags = static_cast<std::uint8_t>(Parley::NSP_FLAG_DEVICE |
                                                  Parley::NSP_FLAG_REQUIRE_ACK | highFlags);
        request.connectionId = rig.host->getConnectionId();
        request.packetNumber = number;
        rig.peer.unasked.push_back(request);
        rig.host->addRequestHandler(
            18,
            [this](void*, Parley::NspPacket& packet, std::shared_ptr<Parley::NspHost>) {
                // Acknowledgements of the answer's chunks are responses, not requests.
                if (packet.flags & Parley::NSP_FLAG_ACK) return false;
                received = packet;
                caught = true;
                return true;
            },
            nullptr);
        rig.peer.serve();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!caught && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The host handed it to the handler, not to a task: no task waits for it.
        ++rig.host->routed;
    }

    Parley::NspPacket received;
    std::atomic<bool> caught{false};
};

// The device's file system: files by path and one directory listing delivered in parts.
struct FileStore {
    std::map<std::string, Bytes> files;
    // Each part of the listing: (type, name) entries; the last part carries the final bit.
    std::vector<std::vector<std::pair<std::uint32_t, std::string>>> listing;

    std::string open;
    std::size_t listed = 0;

    static Parley::NspPacket listingAnswer(
        const Parley::NspPacket& request,
        const std::vector<std::pair<std::uint32_t, std::string>>& entries, bool last) {
        Parley::NspPacket answer = NspPeer::answerTo(request);
        Task::NspData::put32(answer.data, static_cast<std::uint32_t>(entries.size()));
        answer.data[4] = last ? 1 : 0;
        std::uint32_t at = 8;
        for (const auto& entry : entries) {
            Task::NspData::put32(answer.data + at, entry.first);
            Task::NspData::put32(answer.data + at + 4, static_cast<std::uint32_t>(entry.second.size()));
            std::copy(entry.second.begin(), entry.second.end(), answer.data + at + 8);
            answer.data[at + 8 + entry.second.size()] = 0;
            at += static_cast<std::uint32_t>(9 + entry.second.size());
        }
        answer.dataSize = at;
        return answer;
    }

    NspPeer::Script script() {
        return [this](const Parley::NspPacket& request) {
            using Task::NspData::get32;
            Parley::NspPacket answer = NspPeer::answerTo(request);
            switch (request.subId) {
                case Parley::NSP_MSG_SUBID_FILE_OPEN: {
                    const std::string path(reinterpret_cast<const char*>(request.data + 4));
                    if (!files.count(path)) answer.errorFlags = Parley::NSP_ERROR_FLAG_FAILED;
                    else open = path;
                    break;
                }
                case Parley::NSP_MSG_SUBID_FILE_SIZE:
                    Task::NspData::put32(answer.data + 4,
                                         static_cast<std::uint32_t>(files[open].size()));
                    answer.dataSize = 8;
                    break;
                case Parley::NSP_MSG_SUBID_FILE_READ: {
                    // The device reads on from where it stopped: a request for offset 0
                    // starts a new window there, later offsets count from its start.
                    const Bytes& file = files[open];
                    const std::uint32_t offset = get32(request.data);
                    if (offset == 0) windowStart = readEnd;
                    const std::uint32_t from = std::min<std::uint32_t>(
                        windowStart + offset, static_cast<std::uint32_t>(file.size()));
                    const std::uint32_t count = std::min<std::uint32_t>(
                        get32(request.data + 4), static_cast<std::uint32_t>(file.size()) - from);
                    Task::NspData::put32(answer.data, offset);
                    Task::NspData::put32(answer.data + 4, count);
                    std::copy(file.begin() + from, file.begin() + from + count, answer.data + 8);
                    answer.dataSize = 8 + count;
                    readEnd = from + count;
                    break;
                }
                case Parley::NSP_MSG_SUBID_FILE_DIRECTORY_READ: {
                    if (listed >= listing.size()) return std::vector<Parley::NspPacket>{};
                    const bool last = listed + 1 == listing.size();
                    answer = listingAnswer(request, listing[listed++], last);
                    break;
                }
                default:
                    break;
            }
            return std::vector<Parley::NspPacket>{answer};
        };
    }

    std::uint32_t windowStart = 0;
    std::uint32_t readEnd = 0;
};

}  // namespace devicetest
