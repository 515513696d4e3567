/*
 * Takes a metadata stream one record at a time, with the record's static type picking the overload
 * at compile time.
 */
#pragma once

#include "lattice/middleware/services/MetadataRecords.h"

namespace lattice::services {

// Whoever consumes a metadata stream. Texts in the records live only for the call.
class IMetadataReceiver {
public:
    // Every overload is pure, so a concrete receiver implements them all; a class that declares
    // just some hides the rest from calls made through its own type.
    virtual void onMetadataValue(const LT_RES::ExecutionContextMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::ResourceMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::OperationMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::ResponseMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::ParameterMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::DataTypeMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::SecurityTagMetadata& value) = 0;
    virtual void onMetadataValue(const LT_RES::StringMetadata& value) = 0;
    virtual ~IMetadataReceiver() = default;
};

}  // namespace lattice::services
