// The block transfer, KFL path and file-system tasks that NspTaskAnswers runs, after the
// others (their indices follow the others' in the first input byte).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspFileTasks.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nsp/NspStreamWriteTasks.h"

namespace nsptransfers {

using Make = std::function<std::unique_ptr<Task::DeviceTask>(EndDevice*)>;

// A stream header and `count` records of 100 bytes.
inline std::vector<std::uint8_t> recordStream(bool header, unsigned count) {
    // Each record is an id byte, a length byte and 98 bytes of content, 100 in all. With the eight
    // header bytes, recordStream(true, 30) gives 3008 bytes and recordStream(false, 12) gives
    // 1200.
    std::vector<std::uint8_t> stream;
    if (header) stream = {'K', 'B', 'E', 'M', 1, 0, 0, 0};
    for (unsigned i = 0; i < count; ++i) {
        stream.push_back(1);
        // The length counts only the content after it. Below 255 it takes a single byte, the same
        // form that descriptorBlob writes.
        stream.push_back(98);
        // The content repeats the record's index, so neighbouring records differ.
        stream.insert(stream.end(), 98, static_cast<std::uint8_t>(i));
    }
    return stream;
}

// Only one maker is used in a run, so FileRead, FileSeek or DirectoryRead meet a device on which
// nothing was opened before. New makers belong at the end, or the later indices shift.
inline std::vector<Make> nspTransferTasks() {
    using namespace Task::NSP;
    // These streams are static because the makers outlive this call and pass pointers into them to
    // the tasks. Being static, they also need no capture in the lambdas.
    static const std::vector<std::uint8_t> settings = recordStream(true, 30);
    static const std::vector<std::uint8_t> pois = recordStream(false, 12);
    static const std::vector<std::uint8_t> value = recordStream(true, 25);
    // A request as the watch would send it, for PathRequestAck to answer. It carries id 18, the
    // same one that runKflOperation favours for its request packets. The task is given its
    // address, hence static.
    static const Parley::NspPacket deviceRequest = [] {
        Parley::NspPacket request;
        request.id = 18;
        request.subId = 1;
        request.flags = 0x46;
        request.packetNumber = 7;
        return request;
    }();
    // Exactly the 100 bytes that FileWrite is told to take; all after the third are zero.
    static const std::uint8_t bytes[100] = {1, 2, 3};
    // Unlike the streams this is an automatic variable, so the makers that use it capture it by
    // copy; a reference would dangle once the list is returned.
    const auto size = [](const std::vector<std::uint8_t>& v) {
        return static_cast<std::uint32_t>(v.size());
    };
    return {
        [](EndDevice* d) { return std::make_unique<SettingsLoad>(d); },
        [](EndDevice* d) { return std::make_unique<PoisLoad>(d); },
        [](EndDevice* d) { return std::make_unique<GetBinaryAreas>(d); },
        [](EndDevice* d) { return std::make_unique<DescriptorLoad>(d); },
        [](EndDevice* d) {
            return std::make_unique<PathDescriptorGet>(static_cast<Parley::NspMsgId>(18), 2, d);
        },
        [](EndDevice* d) { return std::make_unique<GetWaypointAmount>(d); },
        [size](EndDevice* d) {
            return std::make_unique<SettingsSave>(settings.data(), size(settings), d);
        },
        [size](EndDevice* d) { return std::make_unique<PoisSave>(pois.data(), size(pois), d); },
        [](EndDevice* d) { return std::make_unique<PathGet>(std::string("/Logbook"), d); },
        [size](EndDevice* d) { return std::make_unique<PathSet>(value.data(), size(value), d); },
        [size](EndDevice* d) {
            return std::make_unique<PathRequestAck>(&deviceRequest, pois.data(), size(pois), d);
        },
        [](EndDevice* d) { return std::make_unique<FileOpen>("LOGS/0001.LOG", 0, d); },
        [](EndDevice* d) { return std::make_unique<FileRead>(2500, d); },
        [](EndDevice* d) { return std::make_unique<FileWrite>(bytes, 100, d); },
        [](EndDevice* d) { return std::make_unique<FileSeek>(4096, d); },
        [](EndDevice* d) { return std::make_unique<FileDelete>("LOGS/0001.LOG", d); },
        [](EndDevice* d) { return std::make_unique<FileClose>(d); },
        [](EndDevice* d) { return std::make_unique<FileSize>(d); },
        [](EndDevice* d) { return std::make_unique<DirectoryOpen>("LOGS", d); },
        [](EndDevice* d) { return std::make_unique<DirectoryRead>(d); },
        [](EndDevice* d) { return std::make_unique<DirectoryClose>(d); },
        [](EndDevice* d) { return std::make_unique<DirectoryCreate>(11, "NEW", d); },
    };
}

}  // namespace nsptransfers
