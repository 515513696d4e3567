#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>
#include <utility>

namespace KDX {

// What a handler receives as body. convert answers an empty response on success, else the
// error to answer with.
struct JsonBody {
    using Type = ltjson::Json;
    static constexpr bool kHasContentType = true;
    static std::pair<Response, Type> convert(const std::string& text);
};

struct JsonPTreeBody {
    using Type = boost::property_tree::ptree;
    static constexpr bool kHasContentType = true;
    static std::pair<Response, Type> convert(const std::string& text);
};

struct JsonStringBody {
    using Type = std::string;
    static constexpr bool kHasContentType = true;
    static std::pair<Response, Type> convert(const std::string& text);
};

// The request body is ignored.
struct NullBody {
    using Type = int;
    static constexpr bool kHasContentType = false;
};

// The checks every body kind shares, then the kind's own conversion.
template <class Body>
struct Conversion {
    typename Body::Type mBody{};
    Response mResponse;

    Conversion(const Header& header, const void* text);
};

extern template struct Conversion<JsonBody>;
extern template struct Conversion<JsonStringBody>;
extern template struct Conversion<NullBody>;

}  // namespace KDX
