#pragma once

#include <cstdint>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice {

class MetadataMap;

// One operation of a resource, through which its parameters, responses and data types are
// looked up.
class IOperationMetadata : public IDataTypeMetadata {
public:
    // Most parameters one list can hold for getParameters.
    static constexpr std::uint16_t kMaxParameters = 64;

    virtual const metadata::Parameter* getParameter(std::uint16_t id) const = 0;
    virtual const metadata::Response* getResponse(std::uint16_t id) const = 0;
    virtual const std::uint16_t* getParameterList() const = 0;
    virtual const std::uint16_t* getNotificationParameterList() const = 0;
    virtual const std::uint16_t* getResponseList() const = 0;

    // For a non-zero result the first listed response (not the catch-all) with that code; for 0
    // the first catch-all (notification) response or one with code 0. Null when none matches.
    const metadata::Response* getResponseByResult(Result result) const;
    // Looks up the parameters of a list, at most kMaxParameters of them; a null list gives 0.
    // False when an id of the list cannot be looked up.
    bool getParameters(const std::uint16_t* list, std::uint16_t& count,
                       const metadata::Parameter* parameters[]) const;
};

class LocalOperationMetadata : public IOperationMetadata {
public:
    static constexpr std::uint16_t kUndefinedOperation = metadata::kNone;

    LocalOperationMetadata() = default;
    LocalOperationMetadata(std::uint16_t operationId, const MetadataMap* map,
                           const metadata::Operation* operation)
        : mOperationId(operationId), mMap(map), mOperation(operation) {}

    std::uint16_t getOperationId() const { return mOperationId; }
    const MetadataMap* getMetadataMap() const { return mMap; }
    const metadata::Operation* getMetadataDescriptor() const { return mOperation; }

    const char* getString(std::uint16_t id) const override;
    const metadata::DataType* getDataType(std::uint16_t id) const override;
    const metadata::Property* getProperty(std::uint16_t id) const override;
    const std::uint16_t* getPropertyList(std::uint16_t id) const override;
    metadata::EnumerationItemList getEnumerationItemList(std::uint16_t id) const override;
    const metadata::Parameter* getParameter(std::uint16_t id) const override;
    const metadata::Response* getResponse(std::uint16_t id) const override;
    const std::uint16_t* getParameterList() const override;
    const std::uint16_t* getNotificationParameterList() const override;
    const std::uint16_t* getResponseList() const override;

private:
    std::uint16_t mOperationId = kUndefinedOperation;
    const MetadataMap* mMap = nullptr;
    const metadata::Operation* mOperation = nullptr;
};

}  // namespace lattice
