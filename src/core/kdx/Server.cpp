/*
 * Reduces the convenience forms of the four verbs to the one form taking a Callback, which a
 * concrete server implements. Plain functions with a context and Function objects are both wrapped
 * first, so a request takes the same path whichever form was called. The ownership queries get
 * defaults that suit a server without owners.
 */
#include "core/kdx/Server.h"

namespace KDX {
namespace {

// The lambda keeps the bare context pointer and owns nothing, so the context must stay valid until
// the callback has been called for the last time.
Callback wrap(Server::PlainFunction function, void* context) {
    return Callback([function, context](std::uint32_t taskId, CallType type, const Header& header,
                                        const void* body) {
        return function(context, taskId, type, header, body);
    });
}

}  // namespace

std::uint32_t Server::post(const std::string& uri, const std::string& body, PlainFunction function,
                           void* context) const {
    return post(uri, body, wrap(function, context));
}
std::uint32_t Server::get(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return get(uri, body, wrap(function, context));
}
std::uint32_t Server::put(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return put(uri, body, wrap(function, context));
}
std::uint32_t Server::del(const std::string& uri, const std::string& body, PlainFunction function,
                          void* context) const {
    return del(uri, body, wrap(function, context));
}

bool Server::owned(const std::string&) const { return false; }

// 0 stands for no owner, in step with owned() answering false; a server that tracks owners
// overrides both.
std::uint32_t Server::ownerOf(const std::string&) const { return 0; }

void Server::releaseRequester(const std::weak_ptr<const void>&) const {}

// The explicit Callback picks the pure virtual overload; passing the Function on as it is would
// select this same overload and recurse without end.
std::uint32_t Server::post(const std::string& uri, const std::string& body,
                           Function function) const {
    return post(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::get(const std::string& uri, const std::string& body,
                          Function function) const {
    return get(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::put(const std::string& uri, const std::string& body,
                          Function function) const {
    return put(uri, body, Callback(std::move(function)));
}
std::uint32_t Server::del(const std::string& uri, const std::string& body,
                          Function function) const {
    return del(uri, body, Callback(std::move(function)));
}

}  // namespace KDX
