/*
 * Maps a container kind to its concrete class, so that code can build new containers and arrays of
 * the same kind as the log it works on without naming the class.
 */
#include "legacy/model/containers/LogModelKinds.h"

#include <stdexcept>

#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Vellum {

std::shared_ptr<LogContainer> newLogContainer(LogContainer::ContainerType type) {
    switch (type) {
        case LogContainer::JSON:
            return std::make_shared<LogContainerJsonImpl>();
        case LogContainer::PTREE:
            return std::make_shared<LogContainerPtreeImpl>();
    }
    // Reached for a value that neither case covers, such as one cast from an integer; without the
    // throw the function would end with no return value.
    throw std::invalid_argument("unknown log container kind");
}

std::shared_ptr<LogArray> newLogArray(LogContainer::ContainerType type) {
    switch (type) {
        case LogContainer::JSON:
            return std::make_shared<LogArrayJsonImpl>();
        case LogContainer::PTREE:
            return std::make_shared<LogArrayPtreeImpl>();
    }
    throw std::invalid_argument("unknown log container kind");
}

}  // namespace Vellum
