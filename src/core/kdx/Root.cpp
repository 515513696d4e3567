/*
 * Answers a GET with OK and a Services array of full node names, collected from the tree's root
 * afresh on each request.
 */
#include "core/kdx/Root.h"

namespace KDX {

Root::Root(const Server* server, std::string apiRoot)
    : ServerNode<JsonBody>(std::move(apiRoot), server, false) {}

Response Root::get() {
    ltjson::Json::array services;
    for (const auto& node : getRoot()->listAll()) services.emplace_back(node->getFullName());
    ltjson::Json::map answer;
    answer["Services"] = ltjson::Json(std::move(services));
    return Response::makePost(OK, {}, ltjson::Json(std::move(answer)).dump());
}

}  // namespace KDX
