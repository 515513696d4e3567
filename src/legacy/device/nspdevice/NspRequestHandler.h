#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbem/KflParser.h"
#include "legacy/parley/protocols/NspPacket.h"

namespace Parley {
class NspHost;
}

class NspEndDevice;

// Answers the KFL path requests (message 18) that a watch sends on its own: decodes them with
// the device's descriptors, hands the KFL text to the optional callback and answers with an
// acknowledgement, the FAILED error, or the callback's answer in acknowledged packets. Runs on
// the host's poll thread; an answer with data goes out from a thread of its own, so that the
// poll thread keeps routing the device's acknowledgements.
class NspRequestHandler {
public:
    // isSet is true for a set request; the callback may fill `answer` and returns whether it
    // took the request.
    using Callback = bool (*)(void* context, bool isSet, const std::string& request,
                              std::string& answer);

    NspRequestHandler();
    // Stops listening, which waits for an answer still going out.
    virtual ~NspRequestHandler();
    NspRequestHandler(const NspRequestHandler&) = delete;
    NspRequestHandler& operator=(const NspRequestHandler&) = delete;

    // Loads the device's descriptors when needed (talks to the device, so never from the
    // poll thread) and registers with its NSP host.
    bool startListening(NspEndDevice* device);
    // Unregisters and joins the answer thread: afterwards nothing here touches the device.
    void stopListening();

    static bool processPacketCB(void* context, Parley::NspPacket& packet,
                                std::shared_ptr<Parley::NspHost> host);
    // True when the packet was a request, which is then consumed.
    virtual bool processPacket(Parley::NspPacket& packet);
    virtual bool isRequest(Parley::NspPacket& packet);

    Callback mCallback = nullptr;
    void* mCallbackContext = nullptr;

private:
    // Decodes the request and asks the callback; false when refused.
    bool acceptRequest(const Parley::NspPacket& packet, std::string& answer);
    std::vector<std::uint8_t> encodeAnswer(const std::string& answer);
    // Starts the answer's transfer; false while another transfer or a path task holds the id.
    bool startTransfer(const Parley::NspPacket& request, std::vector<std::uint8_t> answer);
    void plainReply(const Parley::NspPacket& request, bool accepted);

    NspEndDevice* mDevice = nullptr;
    const Parley::NspMsgId mMsgId;
    BKFL::KflParser mParser;
    std::recursive_mutex mLock;
    std::thread mTransfer;
    std::atomic<bool> mTransferBusy{false};
};
