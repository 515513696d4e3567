/*
 * Lets an application supply, per context id, an event state callback and a notification
 * interceptor for a new execution context; both are plain pointers that stay null unless the
 * factory sets them, so null means none was given.
 */
#pragma once

#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/ResourceId.h"

namespace lattice {

class ParameterList;
class Value;

using NotificationInterceptor =
    IFunctor4<bool, ClientId, ResourceId, const Value&, const ParameterList&>;
using EventStateCallback = IFunctor1<std::int32_t, bool>;

// What an application gives each new execution context of its metadata.
struct ContextSetup {
    EventStateCallback* mEventState = nullptr;
    NotificationInterceptor* mInterceptor = nullptr;
};

class IContextFactory {
public:
    virtual ~IContextFactory() = default;
    virtual ContextSetup create(std::uint8_t contextId) = 0;
};

}  // namespace lattice
