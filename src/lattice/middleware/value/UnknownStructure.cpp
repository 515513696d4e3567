/*
 * Holds the bytes of a structure together with the type and protocol version needed to read them
 * later. Copying and moving both transfer the pointer, so the source is left empty; a real
 * duplicate comes from copy(). Walking and duplicating are handed to the codec installed for the
 * protocol version.
 */
#include "lattice/middleware/value/UnknownStructure.h"

#include "lattice/middleware/value/StructureCodec.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

UnknownStructure::UnknownStructure(uint16_t typeId, uint8_t protocolVersion, bool nativeForm,
                                   bool owned, void* data)
    : mDataTypeId(typeId),
      mProtocolVersion(protocolVersion),
      mFlags(static_cast<uint8_t>((nativeForm ? kFlagNativeForm : 0) | (owned ? kFlagOwned : 0))),
      mpData(data) {}

UnknownStructure::UnknownStructure(UnknownStructure& other) { takeFrom(other); }

UnknownStructure::UnknownStructure(UnknownStructure&& other) { takeFrom(other); }

// Without the self check, release() would drop the very data that is about to be taken.
UnknownStructure& UnknownStructure::operator=(UnknownStructure& other) {
    if (this != &other) {
        release();
        takeFrom(other);
    }
    return *this;
}

UnknownStructure& UnknownStructure::operator=(UnknownStructure&& other) {
    // The cast to an lvalue selects the overload above; passing the rvalue on would call this one
    // again without end.
    return *this = static_cast<UnknownStructure&>(other);
}

UnknownStructure::~UnknownStructure() { release(); }

// The source loses its pointer even when it did not own the data, but it keeps its type and
// version.
void UnknownStructure::takeFrom(UnknownStructure& other) {
    mDataTypeId = other.mDataTypeId;
    mProtocolVersion = other.mProtocolVersion;
    mFlags = other.mFlags;
    mpData = other.mpData;
    other.mFlags &= static_cast<uint8_t>(~kFlagOwned);
    other.mpData = nullptr;
}

void UnknownStructure::release() {
    if (ownsData()) {
        LtMemFree(mpData);
    }
    // The native-form flag stays as it was; the ownership flag must go so that a second release
    // frees nothing.
    mFlags &= static_cast<uint8_t>(~kFlagOwned);
    mpData = nullptr;
}

bool UnknownStructure::deserialize(bool strict, const IDataTypeMetadata& metadata,
                                   IStructureDataVisitor& visitor) const {
    const IStructureCodec* codec = getStructureCodec(mProtocolVersion);
    return codec != nullptr && codec->deserializeUnknown(*this, strict, metadata, visitor);
}

UnknownStructure UnknownStructure::copy() const {
    const IStructureCodec* codec = getStructureCodec(mProtocolVersion);
    if (mDataTypeId == 0 || codec == nullptr) {
        return UnknownStructure();
    }
    return codec->copyUnknown(*this);
}

}  // namespace lattice
