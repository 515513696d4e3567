/*
 * Turns a request's body text into the type its handler wants, or into a BAD_REQUEST response. The
 * Conversion constructor checks the header against the text, then calls the body kind's convert;
 * an empty mResponse afterwards means that mBody can be used.
 */
#include "core/kdx/BodyKinds.h"

#include "core/kdx/Message.h"

#include <boost/property_tree/ptree.hpp>

namespace KDX {

std::pair<Response, ltjson::Json> JsonBody::convert(const std::string& text) {
    std::string error;
    auto body = ltjson::Json::parse(text, error);
    if (!error.empty()) {
        return {Response(BAD_REQUEST, {}, {}, "body json parser error: " + error), {}};
    }
    return {Response(), std::move(body)};
}

// The tree parser reports errors by throwing; they are caught here so that the caller gets a
// response instead.
std::pair<Response, boost::property_tree::ptree> JsonPTreeBody::convert(const std::string& text) {
    try {
        return {Response(), Message::jsonStringToTree(text)};
    } catch (const std::exception& e) {
        return {
            Response(BAD_REQUEST, {}, {}, std::string("body json ptree parser error: ") + e.what()),
            {}};
    }
}

std::pair<Response, std::string> JsonStringBody::convert(const std::string& text) {
    return {Response(), text};
}

template <class Body>
Conversion<Body>::Conversion(const Header& header, const void* text) : mResponse(header.mError) {
    // Decided at compile time, because NullBody has no convert to call.
    if constexpr (Body::kHasContentType) {
        // An error already in the header is kept as the answer. A declared length of 0 succeeds
        // with a default body, whatever the content type.
        if (!mResponse.empty() || header.mContentLength == 0) return;
        static const std::string kNone;
        // A null text counts as empty, so with a non-zero declared length it fails the size check.
        const std::string& body = text ? *static_cast<const std::string*>(text) : kNone;
        if (body.size() != header.mContentLength) {
            mResponse = Response(BAD_REQUEST, {}, {}, "header and body content size mismatch");
        } else if (header.mContentType != kContentType) {
            mResponse = Response(BAD_REQUEST, {}, {}, "Unsupported content type");
        } else {
            auto converted = Body::convert(body);
            if (!converted.first.empty()) {
                mResponse = std::move(converted.first);
            } else {
                mBody = std::move(converted.second);
            }
        }
    } else {
        (void)text;
    }
}

// The constructor is defined in this source file, so a new body kind needs its own instantiation
// here to link.
template struct Conversion<JsonBody>;
template struct Conversion<JsonPTreeBody>;
template struct Conversion<JsonStringBody>;
template struct Conversion<NullBody>;

}  // namespace KDX
