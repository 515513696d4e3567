#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kbem/KflExpression.h"

namespace BKFL {

// Value formats; the number is the code kept in descriptors.
enum KflFormat : int32_t {
    KFL_FORMAT_UNSET = 0,
    KFL_NONE = 1,
    KFL_BOOL = 2,
    KFL_D0 = 3,
    KFL_UINT8 = 10,
    KFL_UINT16 = 11,
    KFL_UINT32 = 12,
    KFL_UINT64 = 13,
    KFL_INT8 = 20,
    KFL_INT16 = 21,
    KFL_INT32 = 22,
    KFL_INT64 = 23,
    KFL_DUINT8 = 30,
    KFL_DUINT16 = 31,
    KFL_DINT8 = 40,
    KFL_DINT16 = 41,
    KFL_FLOAT32 = 50,
    KFL_FLOAT64 = 51,
    KFL_DFLOAT32 = 52,
    KFL_ENUM = 60,
    KFL_TIME64 = 70,
    KFL_UTC32 = 71,
    KFL_UTC64 = 72,
    KFL_LOCAL64 = 73,
    KFL_UTF8 = 80,
};

enum KflTag : int32_t { PTH = 0, GRP, FRM, MOD, REF, DELTAREF, QRY };

// One descriptor: how the data chunks of one id are read and where their values belong.
// Once registered a descriptor is never changed; a repeated descriptor replaces it whole, and
// holders of the old one keep it alive.
struct PathDescriptor {
    enum ReferenceType : int32_t { NO_REFERENCE = 0, REFERENCE = 1, DELTA_REFERENCE = 2 };
    enum PathType : int32_t {
        NOT_SET = 0,
        PATH,
        GROUP,
        QUERY,
        ALIAS_OPENING,
        ALIAS_CLOSING,
        ARRAY_OPENING,
        NAMED_ARRAY_OPENING,
        ARRAY_CLOSING,
        ARRAY_SEPARATOR
    };

    uint16_t id = 0;
    std::shared_ptr<const PathDescriptor> reference;
    ReferenceType referenceType = NO_REFERENCE;
    KflFormat format = KFL_FORMAT_UNSET;
    PathType type = NOT_SET;
    uint8_t precision = 255;
    bool hasNilValue = false;
    bool baseOnly = false;
    std::string nilValue;
    KflExpression encodeModifier;
    KflExpression decodeModifier;
    std::string path;
    bool plusMarker = false;
    uint64_t plusPosition = 0;
    std::vector<uint16_t> groupIds;
    // Of a group when it was registered: its members with member groups expanded, and the
    // levels of groups below it.
    uint64_t expandedMembers = 0;
    uint32_t groupHeight = 0;
    std::map<uint8_t, std::string> enumNames;
    std::map<std::string, uint8_t> enumValues;
    std::string debugData;
    std::string aliasName;
    std::string arrayItemPath;
    uint16_t arrayItemId = 0;
};

using DescriptorPtr = std::shared_ptr<const PathDescriptor>;

}  // namespace BKFL
