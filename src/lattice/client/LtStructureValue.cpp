/*
 * Wraps a structure given as JSON so that it can be checked against its data type and passed on as
 * a middleware value.
 */
#include "lattice/client/LtStructureValue.h"

#include <utility>

#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

// mStructure is built from the objects that the first two members own, so it must stay declared
// after them.
LtStructureValue::LtStructureValue(std::shared_ptr<MetadataContainer> container,
                                   std::unique_ptr<JsonDataAccessor> accessor,
                                   std::uint16_t dataTypeId)
    : mContainer(std::move(container)),
      mAccessor(std::move(accessor)),
      mStructure(*mContainer, *mAccessor, dataTypeId) {}

LtStructureValue::~LtStructureValue() = default;

bool LtStructureValue::validate() const { return mStructure.validate(); }

lattice::Value LtStructureValue::getValue() const { return lattice::Value(mStructure); }

void LtStructureValue::copy(const ValueBase&) {}

}  // namespace ltclient
