/*
 * Holds a layer's links to its neighbours and the logging helpers for a missing one. The links are
 * reached through atomic shared pointer operations, so a reader gets an owner that outlives a
 * concurrent change.
 */
#include "legacy/parley/base/ProtocolBase.h"

#include "core/common/DebugLog.h"

namespace Parley {

ProtocolBase::ProtocolBase(std::string name) : mName(std::move(name)) {}

ProtocolBase::~ProtocolBase() = default;

// Sets this side only; the neighbour's link back has to be set separately.
void ProtocolBase::setUpperLayer(std::shared_ptr<ProtocolBase> layer) {
    std::atomic_store(&mUpperLayer, std::move(layer));
}

void ProtocolBase::setLowerLayer(std::shared_ptr<ProtocolBase> layer) {
    std::atomic_store(&mLowerLayer, std::move(layer));
}

std::shared_ptr<ProtocolBase> ProtocolBase::getUpperLayer() const {
    return std::atomic_load(&mUpperLayer);
}

std::shared_ptr<ProtocolBase> ProtocolBase::getLowerLayer() const {
    return std::atomic_load(&mLowerLayer);
}

int ProtocolBase::missingLowerLayer() const {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: missing lower layer", mName.c_str());
    return -1;
}

int ProtocolBase::missingUpperLayer() const {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: missing upper layer", mName.c_str());
    return -1;
}

}  // namespace Parley
