#pragma once

#include "core/common/Singleton.h"
#include "legacy/parley/base/ProtocolBase.h"
#include "legacy/parley/base/ProtocolType.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Parley {

// Makes protocol layers by their catalogue names. Filled once at library start-up.
class ProtocolFactory : public Util::Singleton<ProtocolFactory> {
public:
    struct ProtocolDefine {
        std::string name;
        ProtocolType type;
        std::unique_ptr<ProtocolBase> (*create)();
    };

    static ProtocolFactory* appInstance() { return instance(); }

    void addProtocol(ProtocolDefine define);
    // The first entry whose name equals `name` exactly (case-sensitive); empty when none.
    std::unique_ptr<ProtocolBase> createProtocol(const std::string& name) const;
    std::unique_ptr<ProtocolBase> createProtocol(ProtocolType type) const;

private:
    friend class Util::Singleton<ProtocolFactory>;
    ProtocolFactory() = default;

    mutable std::mutex mMutex;
    std::vector<ProtocolDefine> mDefines;
};

// Constructing one registers layer class T under its catalogue name and type.
template <typename T>
class ProtocolAdder {
public:
    ProtocolAdder() {
        ProtocolFactory::appInstance()->addProtocol(
            {T::kCatalogueName, T::kProtocolType,
             []() -> std::unique_ptr<ProtocolBase> { return T::create(); }});
    }
};

}  // namespace Parley
