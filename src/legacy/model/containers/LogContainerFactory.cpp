/*
 * Turns a raw device structure into an owning log container: StructToJson or StructToTree builds
 * the tree from the table, and the matching container class takes it over.
 */
#include "legacy/model/containers/LogContainerFactory.h"

#include <boost/property_tree/ptree.hpp>

#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/Value.h"

namespace Vellum {

std::shared_ptr<LogContainer> LogContainerFactory::create(
    const Parley::Serialization::StructMap* table, const void* structure,
    LogContainer::ContainerType type) {
    switch (type) {
        case LogContainer::JSON: {
            auto value = std::make_unique<sjson::Value>(
                Parley::Serialization::StructToJson(table, structure));
            // The unique_ptr keeps hold of the value until the container exists, so a failed
            // allocation in make_shared still frees it. A null value becomes an empty object in
            // the constructor.
            auto container = std::make_shared<LogContainerJsonImpl>(value.get(), true);
            value.release();  // owned by the container now
            return container;
        }
        case LogContainer::PTREE: {
            auto tree = std::make_unique<boost::property_tree::ptree>(
                Parley::Serialization::StructToTree(table, structure));
            auto container = std::make_shared<LogContainerPtreeImpl>(tree.get(), true);
            tree.release();
            return container;
        }
    }
    // Reached just for a type outside the two enumerators, since both cases return.
    return nullptr;
}

}  // namespace Vellum
