/*
 * Carries a request from the server to the matching handler of a resource node, and registers the
 * node's own path with the server. Requests arrive through the callback that mSync gives to the
 * server; callback converts the body, compares the request's path with the node's own and either
 * runs a handler here or passes the request to a node further down. Registration goes the other
 * way: the child posts its name to its parent's path, and the parent confirms it if the child is
 * already in the tree. So a node has to be linked to its parent before doRegisterNode runs.
 */
#include "core/kdx/ServerNode.h"

#include "core/kdx/Protocol.h"
#include "core/kdx/ServerContract.h"

#include <boost/property_tree/ptree.hpp>

#include <locale>

namespace KDX {
namespace {

// Folds one char at a time by the global C++ locale of the moment; used to compare paths without
// regard to letter case.
std::string toLower(std::string text) {
    const std::locale locale;
    for (auto& c : text) c = std::tolower(c, locale);
    return text;
}

// The name a registering child announces in its body.
std::string childName(const ltjson::Json& body) { return ServerContract::parse(body); }
std::string childName(const std::string& body) { return ServerContract::parse(body); }
// The first key is the name: {"Logbook": ""} gives Logbook. An empty body gives an empty name.
std::string childName(const boost::property_tree::ptree& body) {
    return body.empty() ? std::string() : body.begin()->first;
}
std::string childName(int) { return {}; }

}  // namespace

template <class Body>
ServerNode<Body>::ServerNode(std::string name, const Server* server, bool handleSubtree)
    : ServerNodeBase(std::move(name), server),
      mSync(
          {1, std::chrono::milliseconds(0), {}},
          [this](std::uint32_t taskId, CallType type, const Header& header, const void* body) {
              // Captures this, so the function is valid only as long as the node. The server's
              // callback reaches it through a weak reference to mSync's collector and answers 500
              // once that is gone.
              return callback(taskId, type, header, body);
          },
          server),
      mHandleSubtree(handleSubtree) {
    // The virtual handler is looked up when the request comes, not here in the constructor, so
    // overrides in derived classes take effect.
    mHandlers[POST] = [this](const Header& h, const BodyType& b) { return post(h, b); };
    mHandlers[GET] = [this](const Header& h, const BodyType& b) { return get(h, b); };
    mHandlers[PUT] = [this](const Header& h, const BodyType& b) { return put(h, b); };
    mHandlers[DEL] = [this](const Header& h, const BodyType& b) { return del(h, b); };
}

template <class Body>
ServerNode<Body>::~ServerNode() = default;

template <class Body>
void ServerNode<Body>::setServer(const Server* server) {
    // Two copies of the pointer have to agree: mServer decides whether the node registers at all,
    // mSync sends with its own.
    ServerNodeBase::setServer(server);
    mSync.setServer(server);
}

template <class Body>
Response ServerNode<Body>::doRegisterNode(const Header* cause) {
    // Without a server there is nobody to ask, and the plain node's registration applies.
    if (!mServer) return Node::doRegisterNode(cause);
    const auto parent = getParent();
    const std::string parentPath = parent ? parent->getFullName() : std::string();
    if (getName().empty()) return Response::makeError(BAD_REQUEST, "Cannot post an empty name");
    const std::string body = ltjson::Json(ltjson::Json::object{{getName(), ""}}).dump();
    // The cause lets the registration count as made for the client whose request led to it. The
    // call blocks until the parent answers or 5000 ms have passed.
    const auto answer = cause ? mSync.post(parentPath, body, kRegistrationTimeoutMs, *cause)
                              : mSync.post(parentPath, body, kRegistrationTimeoutMs);
    mTaskId = answer.mHeader.mTaskId;
    return Response(answer.status(), {}, {}, {});
}

template <class Body>
Response ServerNode<Body>::callback(std::uint32_t taskId, CallType type, const Header& header,
                                    const void* body) {
    (void)taskId;
    if (type == RESPONSE) return Response();
    // A handler may take its own node out of the tree (a DEL): the node lives until the handler
    // is done, and goes then when nothing else holds it.
    const auto self = weak_from_this().lock();
    // Checked before the conversion, so a body of an unknown call type is not touched.
    if (type != POST && type != GET && type != PUT && type != DEL) {
        return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    }
    Conversion<Body> conversion(header, body);
    // A non-empty response means that the body could not be converted; it is the answer, and no
    // handler runs.
    if (!conversion.mResponse.empty()) return conversion.mResponse;
    // Comes before the path is looked at, so such a node also gets POSTs that register children in
    // its own post handler.
    if (mHandleSubtree) return forward(type, header, conversion.mBody);

    std::string path = header.mUri;
    const std::string prefix = publicProtocolPrefix();
    const auto at = path.find(prefix);
    if (at != std::string::npos) path.erase(at, prefix.size());
    pathClamp(path);
    // Not this node's path: a node below has to answer, or the result is NOT_FOUND.
    if (toLower(path) != toLower(getFullName())) {
        return forward(type, header, conversion.mBody, path);
    }
    // A POST to the node itself may be a child's registration. NOT_FOUND means that the body names
    // no child in the tree, and the POST is then an ordinary one for the handler. A body that does
    // name an existing child does not reach the handler.
    if (type == POST) {
        Response registered = registerChild(conversion.mBody, path);
        if (registered.status() != NOT_FOUND) return registered;
    }
    return forward(type, header, conversion.mBody);
}

template <class Body>
Response ServerNode<Body>::forward(CallType type, const Header& header, const BodyType& body) {
    const auto handler = mHandlers.find(type);
    if (handler == mHandlers.end()) return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    return handler->second(header, body);
}

template <class Body>
Response ServerNode<Body>::forward(CallType type, const Header& header, const BodyType& body,
                                   const std::string& path) {
    const auto found = findChild(path, true);
    // The body is already converted to this node's kind, so a node of another body kind counts as
    // not found. The target's handler is called directly, without the registration step of its
    // callback.
    auto* node = dynamic_cast<ServerNode<Body>*>(found.get());
    if (!node) return Response(NOT_FOUND, {}, {}, {});
    return node->forward(type, header, body);
}

template <class Body>
Response ServerNode<Body>::registerChild(const BodyType& body, const std::string& path) {
    const std::string childPath = path + kSeparator + childName(body);
    if (!childPath.empty() && findChild(childPath, true)) {
        return Response::makePost(OK, childPath, {});
    }
    return Response(NOT_FOUND, {}, {}, {});
}

// The defaults step down from header and body, to body alone, to no arguments. A derived class
// overrides one level and the levels below it are then not called.
template <class Body>
Response ServerNode<Body>::post(const Header&, const BodyType& body) {
    return post(body);
}
template <class Body>
Response ServerNode<Body>::get(const Header&, const BodyType& body) {
    return get(body);
}
template <class Body>
Response ServerNode<Body>::put(const Header&, const BodyType& body) {
    return put(body);
}
template <class Body>
Response ServerNode<Body>::del(const Header&, const BodyType& body) {
    return del(body);
}
template <class Body>
Response ServerNode<Body>::post(const BodyType&) {
    return post();
}
template <class Body>
Response ServerNode<Body>::get(const BodyType&) {
    return get();
}
template <class Body>
Response ServerNode<Body>::put(const BodyType&) {
    return put();
}
template <class Body>
Response ServerNode<Body>::del(const BodyType&) {
    return del();
}
// End of the chain: a verb that no level overrides is answered NOT_IMPLEMENTED.
template <class Body>
Response ServerNode<Body>::post() {
    return Response(NOT_IMPLEMENTED, {}, {}, {});
}
template <class Body>
Response ServerNode<Body>::get() {
    return Response(NOT_IMPLEMENTED, {}, {}, {});
}
template <class Body>
Response ServerNode<Body>::put() {
    return Response(NOT_IMPLEMENTED, {}, {}, {});
}
template <class Body>
Response ServerNode<Body>::del() {
    return Response::makeError(NOT_IMPLEMENTED, "del() implementation missing. Fix your code!");
}

// The templates are defined in this source file, so a new body kind needs a line here, its extern
// line in the header and a childName overload that takes its type.
template class ServerNode<JsonBody>;
template class ServerNode<JsonPTreeBody>;
template class ServerNode<JsonStringBody>;
template class ServerNode<NullBody>;

}  // namespace KDX
