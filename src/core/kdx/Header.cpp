/*
 * Builds, checks and writes the header that travels with a request or an answer. Each constructor
 * fills the fields and, unless the JSON text cannot be read, ends in validate, which records an
 * error when neither a URI nor a location is set. setUri splits the query off the URI; getQuery
 * hands it out, and the two serialize methods write the rest as JSON.
 */
#include "core/kdx/Header.h"

#include "core/common/Json.h"

#include <cctype>
#include <locale>

namespace KDX {
namespace {

const char* const kBadHeader = "Bad header! Uri and Location are both empty, ";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query is not written, so a header read back from this text has none. An empty reason is
// replaced by the status name.
ltjson::Json toJson(const Header& header) {
    ltjson::Json::map members;
    members["Status"] = ltjson::Json(static_cast<std::uint64_t>(header.mStatus));
    members["Reason"] = header.mReason.empty() ? getStatus(header.mStatus) : header.mReason;
    members["Uri"] = header.mUri;
    members["Content-Length"] = ltjson::Json(header.mContentLength);
    if (header.mContentLength != 0) members["Content-Type"] = kContentType;
    if (header.mTaskId != 0) members["TaskId"] = ltjson::Json(header.mTaskId);
    if (!header.mLocation.empty()) members["Location"] = header.mLocation;
    return ltjson::Json(std::move(members));
}

}  // namespace

Header::Header() { validate(); }

Header::Header(Status status, const std::string& uri, std::uint64_t contentLength,
               std::string location, std::uint32_t taskId)
    : Header(status, {}, uri, contentLength, std::move(location), taskId) {}

Header::Header(Status status, std::string reason, const std::string& uri,
               std::uint64_t contentLength, std::string location, std::uint32_t taskId)
    : mStatus(status),
      mContentLength(contentLength),
      mLocation(std::move(location)),
      mTaskId(taskId),
      mReason(std::move(reason)) {
    setUri(uri);
    validate();
}

// Text that is empty or no JSON leaves the other fields at their defaults and the reason in
// mError.
Header::Header(const std::string& json, std::uint32_t taskId) {
    if (json.empty()) {
        mError.error(BAD_REQUEST, "empty header");
        return;
    }
    std::string error;
    const auto parsed = ltjson::Json::parse(json, error);
    if (!error.empty()) {
        mError.error(BAD_REQUEST, "header json parser error: " + error);
        return;
    }
    mStatus = static_cast<Status>(parsed["Status"].int_value());
    setUri(parsed["Uri"].string_value());
    mContentLength = parsed["Content-Length"].uint_value();
    if (mContentLength != 0) mContentType = parsed["Content-Type"].string_value();
    mLocation = parsed["Location"].string_value();
    mTaskId = static_cast<std::uint32_t>(parsed["TaskId"].uint_value());
    // Zero stands for no task id, so the caller's id steps in.
    if (mTaskId == 0) mTaskId = taskId;
    validate();
}

// Surrounding white space is dropped, then one trailing '/', even one that ends the query: "
// /a/?x=1/ " gives the URI /a and the query ?x=1.
void Header::setUri(const std::string& uri) {
    const std::locale locale;
    std::size_t first = 0;
    std::size_t last = uri.size();
    while (first < last && std::isspace(uri[first], locale)) ++first;
    while (last > first && std::isspace(uri[last - 1], locale)) --last;
    std::string text = uri.substr(first, last - first);
    if (text.empty()) return;
    if (text.back() == '/') text.pop_back();

    const auto mark = text.find('?');
    if (mark == std::string::npos) {
        mUri = text;
        return;
    }
    std::string before = text.substr(0, mark);
    while (!before.empty() && before.back() == '/') before.pop_back();
    // A text that is only a query leaves both fields as they were.
    if (before.empty()) return;
    mUri = std::move(before);
    mQuery = text.substr(mark);
}

// Keeps an error that is already set and clears none, so a default-constructed header stays
// invalid even if a URI is set later.
void Header::validate() {
    if (mContentLength != 0 && mContentType.empty()) mContentType = kContentType;
    if (!mUri.empty() || !mLocation.empty()) return;
    if (mError.empty()) mError.error(BAD_REQUEST, kBadHeader);
}

// Decoding turns a+b%41 into "a bA".
std::string Header::getQuery(bool decode) const {
    if (!decode) return mQuery;
    std::string out;
    out.reserve(mQuery.size());
    for (std::size_t i = 0; i < mQuery.size(); ++i) {
        const char c = mQuery[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Without two characters after it, a '%' is dropped alone and the rest is kept. If the
            // two are not both hex digits, all three are dropped.
            if (i + 2 < mQuery.size()) {
                const int high = hexValue(mQuery[i + 1]);
                const int low = hexValue(mQuery[i + 2]);
                if (high >= 0 && low >= 0) out += static_cast<char>(high * 16 + low);
                i += 2;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// An invalid header gives an empty text. Without braces only the member list is left, ready to be
// set into another object.
std::string Header::serialize(bool braces) const {
    if (!mError.empty()) return {};
    std::string text = toJson(*this).dump();
    if (!braces && text.size() >= 3) text = text.substr(1, text.size() - 2);
    return text;
}

std::string Header::serializePrettyPrint() const {
    if (!mError.empty()) return {};
    std::string text;
    ltjson::PrettyPrintOptions options{0, 2};
    toJson(*this).pretty_print(text, options);
    return text;
}

}  // namespace KDX
