#pragma once

#include "core/kdx/CallType.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace KDX {
struct Header;
}

// Checking texts against the message schema and building the server's outgoing messages.
// Nothing here keeps state.
namespace as_utils {

extern const char* const id_req;
extern const char* const id_rsp;
extern const char* const id_get;
extern const char* const id_put;
extern const char* const id_post;
extern const char* const id_del;
extern const char* const id_uri;
extern const char* const base_uri;
// Method names indexed by KDX::CallType; exactly six entries.
extern const char* const calltypes[6];

// True when the text parses as JSON and satisfies the schema.
bool ValidateAgainstSchema(const std::string& message, const char* schema);
bool ValidateJsonString(const std::string& text);
// Empty when the text does not parse.
std::string PrettyStringifyJson(const std::string& text);

KDX::CallType GetMethodType(const std::string& name);

std::string JsonifyElement(const std::string& name, std::int64_t value, bool quote,
                           const std::string& suffix);
std::string JsonifyElement(const std::string& name, const std::string& value, bool quote,
                           const std::string& suffix);
std::string JsonifyElement(const std::string& name, KDX::CallType value, bool quote,
                           const std::string& suffix);

// A body that is JSON other than a string goes in as it is; any other text as a JSON string.
std::string ConstructJsonReq(KDX::CallType type, std::uint64_t id, const std::string& uri,
                             const std::string& body);
std::string ConstructJsonReq(KDX::CallType type, std::uint64_t id, const std::string& uri,
                             const std::string* body);
// The id for the next request forwarded to a client: from 1 up, passing over 0 when the
// counter wraps, since 0 is no RequestId a client may answer with.
std::uint64_t NextRequestId(std::atomic<std::uint64_t>& counter);
// The id is the client's RequestId as it sent it: any integer the schema accepts.
std::string ConstructJsonRsp(KDX::CallType type, std::uint64_t id, const KDX::Header& header,
                             const std::string& body);
std::string ConstructJsonRsp(KDX::CallType type, std::uint64_t id, const KDX::Header& header,
                             const std::string* body);

std::string StripProtocolPrefix(const std::string& uri);
// Appends the non-empty pieces of the text between delimiter characters; returns the list's
// size. No text appends nothing, no delimiters the whole text.
std::size_t ChopUp(std::vector<std::string>& list, const char* text, const char* delimiters);

}  // namespace as_utils
