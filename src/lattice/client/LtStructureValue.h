#pragma once

#include <cstdint>
#include <memory>

#include "lattice/client/JsonDataAccessor.h"
#include "lattice/client/ValueBase.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace ltclient {

class MetadataContainer;

// A structure parameter read from the request's JSON while the request is encoded. It keeps
// the container whose data types describe it, since the encoder reads them again then.
class LtStructureValue final : public ValueBase {
public:
    LtStructureValue(std::shared_ptr<MetadataContainer> container,
                     std::unique_ptr<JsonDataAccessor> accessor, std::uint16_t dataTypeId);
    ~LtStructureValue() override;
    LtStructureValue(const LtStructureValue&) = delete;
    LtStructureValue& operator=(const LtStructureValue&) = delete;

    // Walks the JSON against the data type once; false when it does not fit.
    bool validate() const;
    lattice::Value getValue() const override;
    // A structure over a JSON document is never copied.
    void copy(const ValueBase& other) override;

private:
    std::shared_ptr<MetadataContainer> mContainer;
    std::unique_ptr<JsonDataAccessor> mAccessor;
    lattice::AlienStructure mStructure;
};

}  // namespace ltclient
