#pragma once

#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <memory>

namespace Parley {

// Appends a CRC-32 (four bytes, low first) to each packet and checks it on receipt.
class CRC32Protocol : public ProtocolBase {
public:
    static constexpr const char* kCatalogueName = "CRC32Protocol";
    static constexpr ProtocolType kProtocolType = PROTOCOL_TYPE_CRC32;
    static std::unique_ptr<ProtocolBase> create() { return std::make_unique<CRC32Protocol>(); }

    CRC32Protocol();

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;

private:
    int logException(const char* text) const;
};

}  // namespace Parley
