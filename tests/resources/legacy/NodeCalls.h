#pragma once

// What the tests of the legacy nodes share: JSON the test writes, and a call of a node's
// handler as the server makes it.

#include <gtest/gtest.h>

#include <string>

#include "core/common/Json.h"
#include "core/kdx/ServerNode.h"

namespace legacytest {

// `text` parsed as JSON, which it must be.
inline ltjson::Json parse(const std::string& text) {
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// The answer of `node`'s handler of `type` to a request for `uri`; any other type is a GET.
template <typename Node>
KDX::Response callNode(Node& node, KDX::CallType type, const std::string& uri,
                       const ltjson::Json& body) {
    KDX::Header header;
    header.mUri = uri;
    switch (type) {
        case KDX::POST:
            return node.post(header, body);
        case KDX::PUT:
            return node.put(header, body);
        case KDX::DEL:
            return node.del(header, body);
        default:
            return node.get(header, body);
    }
}

}  // namespace legacytest
