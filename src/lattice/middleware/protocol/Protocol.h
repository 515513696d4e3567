#pragma once

// Who turns what into bytes, from the top down:
// - IProtocol / protocol_v9::Protocol (here): the version-9 protocol object; hands out the
//   pieces below and installs the structure handling for values of its version.
// - protocol_v9::Serializer / Deserializer (ValueSerializer.h): values and parameter lists
//   into and out of a frame; LegacyValueSerializer / LegacyValueDeserializer (here) offer
//   the same for one value outside a frame.
// - IValueSerializer (ValueSerializers.h): sends a structure value's data to the structure
//   serializer of its kind (alien or unknown).
// - StructureSerializer and its length calculator, deserializer and cleaner
//   (StructureSerializer.h): one structure's header, padding and chunk.
// - IMetadataStructureCodec (StructureSerializer.h), implemented by MetadataStructureCodec:
//   the structures that compiled metadata describes (native images, alien structures).
// - IStructureCodec (value/StructureCodec.h): the little that values and unknown structures
//   need of a protocol's structure handling; the protocol object installs it.

#include <cstdint>

#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/MessageHandler.h"
#include "lattice/middleware/protocol/StructureSerializer.h"
#include "lattice/middleware/protocol/ValueSerializer.h"

namespace lattice {

class IStructureCodec;

namespace protocol_v9 {

// The value (de)serializers as the protocol object offers them to callers outside a frame
// (positions are addresses).
class LegacyValueSerializer {
public:
    virtual ~LegacyValueSerializer() = default;
    virtual std::uint32_t getSerializationLength(const Value& value, std::uintptr_t position) const;
    virtual std::uint32_t serializeValue(const Value& value, std::uint8_t* output,
                                         std::uint32_t room, bool flag) const;
};

class LegacyValueDeserializer {
public:
    virtual ~LegacyValueDeserializer() = default;
    // out starts as the empty value (type 0, flags 3) and stays so on failure.
    virtual bool deserializeValue(Value& out, std::uint8_t* input, std::uint32_t length,
                                  std::uint32_t& consumed) const;
};

class Protocol;

}  // namespace protocol_v9

// The wire protocol of one version. Only version 9 exists.
class IProtocol {
public:
    static constexpr std::uint8_t kVersion = 9;

    // The version-9 object for 9, null for any other version.
    static IProtocol* tryGetInstance(std::uint8_t version);
    static IProtocol* getInstance(std::uint8_t version);
    static IProtocol& getInstanceForInternalUse();

    virtual IMessageDispatcher& getMessageDispatcher() = 0;
    virtual IMessageHandler& getMessageHandler() = 0;
    virtual const protocol_v9::StructureSerializationLengthCalculator&
    getStructureSerializationLengthCalculator() const = 0;
    virtual const protocol_v9::StructureSerializer& getStructureSerializer() const = 0;
    virtual const protocol_v9::StructureCleaner& getStructureCleaner() const = 0;
    virtual const protocol_v9::StructureDeserializer& getStructureDeserializer() const = 0;
    virtual const protocol_v9::UnknownStructureDeserializer& getUnknownStructureDeserializer()
        const = 0;
    virtual const protocol_v9::LegacyValueDeserializer& getValueDeserializer() const = 0;
    virtual const protocol_v9::LegacyValueSerializer& getValueSerializer() const = 0;
    virtual ~IProtocol() = default;
};

namespace protocol_v9 {

// The process-wide version-9 protocol object. Making it installs its structure handling for
// values of version 9 (decoding in place, clean-up, unknown structures).
class Protocol final : public IProtocol {
public:
    static Protocol& instance();

    IMessageDispatcher& getMessageDispatcher() override { return mDispatcher; }
    IMessageHandler& getMessageHandler() override { return mHandler; }
    const StructureSerializationLengthCalculator& getStructureSerializationLengthCalculator()
        const override {
        return mLengthCalculator;
    }
    const StructureSerializer& getStructureSerializer() const override { return mSerializer; }
    const StructureCleaner& getStructureCleaner() const override { return mCleaner; }
    const StructureDeserializer& getStructureDeserializer() const override { return mDeserializer; }
    const UnknownStructureDeserializer& getUnknownStructureDeserializer() const override {
        return mUnknownDeserializer;
    }
    const LegacyValueDeserializer& getValueDeserializer() const override {
        return mValueDeserializer;
    }
    const LegacyValueSerializer& getValueSerializer() const override { return mValueSerializer; }

    // What values of version 9 use of the structure handling.
    const IStructureCodec& getStructureCodec() const;

private:
    Protocol();

    MessageDispatcher mDispatcher;
    MessageHandler mHandler;
    StructureSerializationLengthCalculator mLengthCalculator;
    StructureSerializer mSerializer;
    StructureCleaner mCleaner;
    StructureDeserializer mDeserializer;
    UnknownStructureDeserializer mUnknownDeserializer;
    LegacyValueDeserializer mValueDeserializer;
    LegacyValueSerializer mValueSerializer;
};

}  // namespace protocol_v9

// The internal accessor of the structure deserializer.
const protocol_v9::StructureDeserializer&
getStructureDeserializer_THIS_IS_INTERNAL_METHOD_DO_NOT_USE();

}  // namespace lattice
