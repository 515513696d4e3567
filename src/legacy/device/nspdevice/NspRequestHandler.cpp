#include "legacy/device/nspdevice/NspRequestHandler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>

#include "core/common/DebugLog.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nsp/NspStreamFraming.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

using Parley::NspPacket;

namespace {

// A 6-byte path header, then at least the KBEM message header and one chunk header.
constexpr std::uint32_t kMinRequestSize = 15;
constexpr std::uint32_t kPathHeaderSize = 6;
constexpr std::size_t kKbemHeaderSize = 8;

std::shared_ptr<Parley::NspHost> nspHostOf(NspEndDevice* device) {
    return device ? std::dynamic_pointer_cast<Parley::NspHost>(device->getProtocolHost()) : nullptr;
}

}  // namespace

NspRequestHandler::NspRequestHandler() : mMsgId(Task::NSP::kKflPathMsgId) {}

NspRequestHandler::~NspRequestHandler() { stopListening(); }

bool NspRequestHandler::startListening(NspEndDevice* device) {
    const std::shared_ptr<Parley::NspHost> host = nspHostOf(device);
    if (!host) {
        // The descriptors are not loaded first: their tasks need an NSP host.
        std::lock_guard<std::recursive_mutex> guard(mLock);
        if (device) mDevice = device;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspRequestHandler: Failed to start listening");
        return false;
    }
    // Outside the lock: loading may talk to the device, and the poll thread that routes its
    // answers may be waiting for the lock with a request.
    std::shared_ptr<BKFL::KflDescriptor> registry = device->getDescriptors();
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        mDevice = device;
        mParser = BKFL::KflParser(std::move(registry));
    }
    host->addRequestHandler(mMsgId, &NspRequestHandler::processPacketCB, this);
    return true;
}

void NspRequestHandler::stopListening() {
    NspEndDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        device = mDevice;
    }
    // Not under the lock: the host calls processPacket under its own lock, which removing
    // takes. Once removed, no request comes in any more.
    if (const std::shared_ptr<Parley::NspHost> host = nspHostOf(device))
        host->removeRequestHandler(mMsgId);
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (mTransfer.joinable()) mTransfer.join();
    mDevice = nullptr;
}

bool NspRequestHandler::processPacketCB(void* context, NspPacket& packet,
                                        std::shared_ptr<Parley::NspHost>) {
    return static_cast<NspRequestHandler*>(context)->processPacket(packet);
}

bool NspRequestHandler::isRequest(NspPacket& packet) {
    return packet.id == mMsgId && packet.subId < 2 && !(packet.flags & Parley::NSP_FLAG_ACK) &&
           (packet.flags & Parley::NSP_FLAG_DEVICE);
}

bool NspRequestHandler::acceptRequest(const NspPacket& packet, std::string& answer) {
    const std::uint32_t size = std::min<std::uint32_t>(packet.dataSize, Parley::kNspMaxDataSize);
    if (size < kMinRequestSize || packet.data[4] == 0 || packet.data[5] == 0) return false;
    std::string request;
    try {
        std::ostringstream out;
        {
            // A reload swaps the registry's contents only between two decodes.
            std::unique_lock<std::mutex> registry;
            if (mDevice) registry = mDevice->lockRegistry();
            mParser.decodeToKfl(packet.data + kPathHeaderSize, size - kPathHeaderSize, out);
        }
        request = out.str();
    } catch (...) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspRequestHandler: Not valid kfl request");
        return false;
    }
    if (!mCallback) return true;
    return mCallback(mCallbackContext, packet.subId == 1, request, answer);
}

std::vector<std::uint8_t> NspRequestHandler::encodeAnswer(const std::string& answer) {
    try {
        std::unique_lock<std::mutex> registry;
        if (mDevice) registry = mDevice->lockRegistry();
        const std::size_t size = mParser.encode(answer, std::string(), 0);
        const std::vector<std::uint8_t>& data = mParser.data();
        // The answer packets carry whole chunks behind their path header; the message header
        // does not travel.
        const std::size_t skip =
            Task::NSP::hasStreamHeader(data.data(), static_cast<std::uint32_t>(size))
                ? kKbemHeaderSize
                : 0;
        if (size > skip && size <= data.size())
            return std::vector<std::uint8_t>(data.begin() + skip, data.begin() + size);
    } catch (...) {
    }
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "NspRequestHandler: could not encode response");
    return {};
}

bool NspRequestHandler::startTransfer(const NspPacket& request, std::vector<std::uint8_t> answer) {
    NspEndDevice* device = mDevice;
    const std::shared_ptr<Parley::NspHost> host = nspHostOf(device);
    // The host routes one task's responses per id: a second transfer, or one beside a path
    // task of the device's own, would take the other's acknowledgements.
    if (!host || mTransferBusy || host->hasHandler(mMsgId)) return false;
    if (mTransfer.joinable()) mTransfer.join();
    // The transfer keeps its own copy of the request: its header and the bytes it holds.
    auto copy = std::make_shared<NspPacket>();
    static_cast<Parley::NspHeader&>(*copy) = request;
    copy->dataSize = std::min<std::uint32_t>(request.dataSize, Parley::kNspMaxDataSize);
    std::memcpy(copy->data, request.data, copy->dataSize);
    mTransferBusy = true;
    mTransfer = std::thread([this, device, copy, answer = std::move(answer)] {
        Task::NSP::PathRequestAck task(copy.get(), answer.data(),
                                       static_cast<std::uint32_t>(answer.size()), device);
        const int result = task.runTask();
        if (result != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspRequestHandler: answer transfer failed: %s",
                         Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        }
        mTransferBusy = false;
    });
    return true;
}

void NspRequestHandler::plainReply(const NspPacket& request, bool accepted) {
    if (!(request.flags & Parley::NSP_FLAG_REQUIRE_ACK)) return;
    const std::shared_ptr<Parley::NspHost> host = nspHostOf(mDevice);
    const std::shared_ptr<Parley::NspProtocol> nsp = host ? host->getNspLayer() : nullptr;
    if (!nsp) return;
    if (accepted)
        nsp->transmitAckFor(&request);
    else
        nsp->transmitErrorFor(&request, Parley::NSP_ERROR_FLAG_FAILED);
}

bool NspRequestHandler::processPacket(NspPacket& packet) {
    if (!isRequest(packet)) return false;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    std::string answer;
    bool accepted = acceptRequest(packet, answer);
    if (accepted && (packet.flags & Parley::NSP_FLAG_REQUIRE_ACK) && !answer.empty()) {
        std::vector<std::uint8_t> encoded = encodeAnswer(answer);
        // The transfer acknowledges the request itself; the poll thread goes back to routing.
        if (!encoded.empty() && startTransfer(packet, std::move(encoded))) return true;
        accepted = false;
    }
    plainReply(packet, accepted);
    return true;
}
