#pragma once

#include "core/kdx/Sync.h"
#include "lattice/client/OpData.h"

#include <string>

namespace KDX {
namespace LT {

// The four verbs of a blocking request on a middleware path, each one call of the operation
// that every kind of sync client carries out in its own way.
template <class Body>
class SyncVerbs : public SyncBase<Body> {
public:
    using typename SyncBase<Body>::TResponse;
    using typename SyncBase<Body>::Retry;
    using SyncBase<Body>::SyncBase;

    virtual TResponse op(ltclient::Operation operation, const std::string& path,
                         const std::string& body, unsigned long timeoutMs) = 0;

    virtual TResponse post(const std::string& path, const std::string& body,
                           unsigned long timeoutMs) {
        return op(ltclient::Operation::POST, path, body, timeoutMs);
    }
    virtual TResponse get(const std::string& path, const std::string& body,
                          unsigned long timeoutMs) {
        return op(ltclient::Operation::GET, path, body, timeoutMs);
    }
    virtual TResponse put(const std::string& path, const std::string& body,
                          unsigned long timeoutMs) {
        return op(ltclient::Operation::PUT, path, body, timeoutMs);
    }
    virtual TResponse del(const std::string& path, const std::string& body,
                          unsigned long timeoutMs) {
        return op(ltclient::Operation::DELETE, path, body, timeoutMs);
    }
};

}  // namespace LT
}  // namespace KDX
