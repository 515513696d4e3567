#pragma once

#include <memory>

#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/base/StructMap.h"

namespace Vellum {

// Builds log containers from fixed-layout device structures described by a StructMap table.
class LogContainerFactory {
public:
    // A new owning container of `type` holding the structure's fields as the table's rows
    // describe them; null for a kind other than JSON or PTREE.
    static std::shared_ptr<LogContainer> create(const Parley::Serialization::StructMap* table,
                                                const void* structure,
                                                LogContainer::ContainerType type);
};

}  // namespace Vellum
