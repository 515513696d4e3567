#pragma once

#include <memory>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainer.h"

namespace Vellum {

// A new, empty, owning container or array of the given kind; std::invalid_argument for a kind
// that does not exist.
std::shared_ptr<LogContainer> newLogContainer(LogContainer::ContainerType type);
std::shared_ptr<LogArray> newLogArray(LogContainer::ContainerType type);

}  // namespace Vellum
