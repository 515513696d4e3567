// One frame as a device's link delivers it: the reader's header check, the hello body, the
// peeks the communication layer makes before routing, and the version-9 message handler with
// a receiver that reads every value the way the engine and its clients do (scalars, texts,
// stream chunks) and writes it out again as a forwarded frame would (a structure in its wire
// form). Byte 0 is the remote lattice id, the rest is the frame; nothing may be read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/protocol/DataMessageHeader.h"
#include "lattice/middleware/protocol/HelloMessage.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"

namespace {

using namespace lattice;

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads values of one handled frame; every pointer a value holds lies inside the frame.
class Reader : public IMessageHandler::IHandler {
public:
    Reader(const std::uint8_t* frame, std::size_t length) : mFrame(frame), mLength(length) {}

    void handleResourceGetRequest(const Request& request, const char* path) override {
        take(request);
        check(std::strlen(path) < 256);
    }
    void handleResourceReleaseRequest(const Request& request) override { take(request); }
    void handleProviderRequest(const Request& request, const ParameterList& parameters) override {
        take(request);
        readList(parameters);
    }
    void handleClientOnNotify(ClientId, ResourceId, const Value& value,
                              const ParameterList& parameters) override {
        read(value);
        readList(parameters);
    }
    void handleClientResult(const Request& request, Result, const Value& value) override {
        take(request);
        read(value);
    }

    volatile std::uint64_t sink = 0;

private:
    // The engine takes over the duty to answer an incoming request; here it is answered at once.
    static void take(const Request& request) {
        Request taken(request);
        taken.setHandled();
    }

    bool inside(const void* pointer, std::size_t count) const {
        const auto* p = static_cast<const std::uint8_t*>(pointer);
        return p >= mFrame && p <= mFrame + mLength && count <= std::size_t(mFrame + mLength - p);
    }

    void readList(const ParameterList& parameters) {
        check(parameters.getCount() <= protocol_v9::MessageHandler::kMaxParameters);
        for (std::size_t i = 0; i < parameters.getCount(); ++i) {
            const Value* value = parameters.getValue(i);
            check(value != nullptr);
            read(*value);
        }
    }

    void read(const Value& received) {
        sink += static_cast<std::uint64_t>(received.castTo<std::int64_t>());
        sink += static_cast<std::uint64_t>(received.castTo<double>() != 0.0);
        sink += received.castToBool();
        const std::uint16_t type = received.getType();
        if (received.getData() == nullptr) return;
        if (type == STRING) {
            const auto* text = static_cast<const char*>(received.getData());
            check(inside(text, std::strlen(text) + 1));
        } else if (type == LIST_OF_BYTES) {
            // Receivers read the chunk that came with the value.
            const auto* stream = static_cast<const ByteStream*>(received.getData());
            check(inside(stream, ByteStream::kHeaderSize + stream->getChunkLength()));
            for (std::uint16_t i = 0; i < stream->getChunkLength(); ++i)
                sink += stream->getData()[i];
            return;
        }
        // Forwarded as it came: written again into a frame of exactly the room it says it
        // needs (a structure keeps its wire form).
        const std::uint32_t length = protocol_v9::Serializer::getSerializationLength(received, 0);
        if (length != 0) {
            std::vector<std::uint8_t> out(length);
            protocol_v9::Serializer serializer(out.data(), length, 0);
            check(serializer.serializeValue(received, true));
            check(serializer.getPosition() == length);
        }
    }

    const std::uint8_t* mFrame;
    std::size_t mLength;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    IProtocol::getInstanceForInternalUse();
    // A request frame whose parameters do not decode logs a request error; the lines would
    // only slow the runs.
    gSystemEventEnabled[API][ERR] = false;
    const std::uint8_t remote = data[0];
    const std::size_t length = size - 1;
    // The reader hands frames over in buffers of exactly their length.
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[length == 0 ? 1 : length]);
    if (length > 0) std::memcpy(frame.get(), data + 1, length);
    std::uint8_t* bytes = length == 0 ? nullptr : frame.get();

    // The transports never deliver more than 512 bytes; the check itself only holds the frame
    // to its length field, which reaches 1029.
    const Result accepted = DataMessageHeader::check(bytes, length);
    if (accepted == kOk) {
        check(length >= DataMessageHeader::kSize);
        check(DataMessageHeader::getPayloadLength(bytes) + DataMessageHeader::kSize == length);
    }
    if (bytes == nullptr || length < DataMessageHeader::kSize) {
        if (accepted == kOk) std::abort();
        return 0;
    }

    const std::size_t body = DataMessageHeader::getBodyOffset(bytes);
    HelloMessage hello;
    if (body <= length && HelloMessage::read(bytes + body, length - body, hello)) {
        std::uint8_t version = 0;
        if (hello.check(version) == kOk) check(version == HelloMessage::kHighestVersion);
    }

    IMessageHandler& handler = IProtocol::getInstanceForInternalUse().getMessageHandler();
    ResourceId resource;
    ClientId client;
    Result result = 0;
    handler.peekMessage(bytes, length, remote, 0, resource, client, result);
    std::size_t pathLength = 0;
    if (const char* path = handler.peekResourceUriFromGetResourceRequest(bytes, length, pathLength))
        check(path >= reinterpret_cast<const char*>(bytes) &&
              path + pathLength <= reinterpret_cast<const char*>(bytes) + length);
    handler.peekClientIdFromResultMessage(bytes, length, client);
    handler.isNonCriticalResultMessage(bytes, length);

    Reader reader(bytes, length);
    handler.handleMessage(reader, remote, bytes, length);
    return 0;
}
