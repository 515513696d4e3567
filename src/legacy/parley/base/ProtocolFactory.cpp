/*
 * Keeps a mutex-guarded list of layer definitions and creates a layer from the first entry that
 * matches a name or type.
 */
#include "legacy/parley/base/ProtocolFactory.h"

namespace Parley {

void ProtocolFactory::addProtocol(ProtocolDefine define) {
    std::lock_guard<std::mutex> guard(mMutex);
    mDefines.push_back(std::move(define));
}

std::unique_ptr<ProtocolBase> ProtocolFactory::createProtocol(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mMutex);
    for (const ProtocolDefine& define : mDefines) {
        // The creator runs with the non-recursive mutex held, so it must not call back into the
        // factory.
        if (define.name == name) return define.create();
    }
    return nullptr;
}

std::unique_ptr<ProtocolBase> ProtocolFactory::createProtocol(ProtocolType type) const {
    std::lock_guard<std::mutex> guard(mMutex);
    for (const ProtocolDefine& define : mDefines) {
        if (define.type == type) return define.create();
    }
    return nullptr;
}

}  // namespace Parley
