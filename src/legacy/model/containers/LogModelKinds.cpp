#include "legacy/model/LogModelKinds.h"

#include <stdexcept>

#include "legacy/model/LogArrayJsonImpl.h"
#include "legacy/model/LogArrayPtreeImpl.h"
#include "legacy/model/LogContainerJsonImpl.h"
#include "legacy/model/LogContainerPtreeImpl.h"

namespace Vellum {

std::shared_ptr<LogContainer> newLogContainer(LogContainer::ContainerType type) {
    switch (type) {
        case LogContainer::JSON:
            return std::make_shared<LogContainerJsonImpl>();
        case LogContainer::PTREE:
            return std::make_shared<LogContainerPtreeImpl>();
    }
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
