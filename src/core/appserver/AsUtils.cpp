/*
 * Parses JSON text, checks it against schemas and puts request and response messages together as
 * strings. Incoming text passes a nesting check, then a single reading whose events go straight to
 * the schema validator and, where a document is wanted, through it into that document. Only when
 * this fails is the text read again, to find and log the reason. Compiled schemas are shared
 * between threads behind a mutex, with a shortcut per thread to the last one used. Outgoing
 * messages are concatenated member by member, the body going in as JSON or as a quoted string
 * depending on how it parses.
 */
#include "core/appserver/AsUtils.h"

#include "core/appserver/AsUtilsDocument.h"
#include "core/common/DebugLog.h"
#include "core/kdx/Header.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace as_utils {

const char* const id_req = "Request";
const char* const id_rsp = "Response";
const char* const id_get = "GET";
const char* const id_put = "PUT";
const char* const id_post = "POST";
const char* const id_del = "DEL";
const char* const id_uri = "Uri";
const char* const base_uri = "kelvor://";
// callTypeName and ConstructJsonReq index this table with the numeric CallType, so its order has
// to follow the enum.
const char* const calltypes[6] = {"POST", "GET", "PUT", "DEL", "Response", ""};

namespace {

// Deeper than any message of the protocol; refused before anything recursive touches it.
constexpr int kMaxDepth = 256;

// Counts open brackets in one pass without recursion and without checking the grammar: mismatched
// or stray closers only lower the count, and the parser refuses such text later. With a limit of
// 256, the 256th nested bracket passes and the 257th returns false.
bool depthWithin(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // The escaped character is skipped, so the quote in \" does not end the string and
                // brackets after it are still taken as text.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Building a schema is costly; each distinct schema text is built once and kept for the
// process, the document being read-only while validators use it.
const rapidjson::SchemaDocument& schemaFor(const char* schema) {
    // Callers pass the same text again and again: a thread's last one is found without the
    // lock, the text compared in case the caller's buffer was reused for another.
    struct Last {
        // The key and document pointers lead into the map below. They stay valid because std::map
        // does not move its nodes on insertion and nothing here erases an entry.
        const char* text = nullptr;
        const std::string* key = nullptr;
        const rapidjson::SchemaDocument* document = nullptr;
    };
    thread_local Last last;
    // The schema must not be null, since a null would match the initial empty entry, whose key is
    // null too.
    if (last.text == schema && *last.key == schema) return *last.document;

    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<const rapidjson::SchemaDocument>, std::less<>>
        built;
    // The lock is held while a schema is built, so two threads asking for the same new text cannot
    // build it twice; other threads that miss their shortcut wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = built.find(schema);
    if (found == built.end()) {
        // This document can go once the SchemaDocument is constructed, as the compiled schema does
        // not need its source any more.
        rapidjson::Document schemaDocument;
        schemaDocument.Parse(schema);
        found =
            built.emplace(schema, std::make_unique<const rapidjson::SchemaDocument>(schemaDocument))
                .first;
    }
    last = Last{schema, &found->first, found->second.get()};
    return *found->second;
}

using TextStream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// A validator allocates state for every value it enters; a buffer on the stack takes it all
// for a message of the usual size, freed at once with the validator.
class ValidationState {
public:
    rapidjson::MemoryPoolAllocator<>& allocator() { return mAllocator; }

private:
    static constexpr std::size_t kSize = 16384;
    // The buffer is declared before the allocator that uses it, so it is destroyed after it. When
    // its 16384 bytes are used up, the allocator goes on with chunks from the heap, so a large
    // message costs time but does not fail.
    alignas(std::max_align_t) char mBuffer[kSize];
    rapidjson::MemoryPoolAllocator<> mAllocator{mBuffer, kSize, kSize};
};

template <class Output = rapidjson::BaseReaderHandler<>>
using Validator = rapidjson::GenericSchemaValidator<rapidjson::SchemaDocument, Output,
                                                    rapidjson::MemoryPoolAllocator<>>;

// One reading of the text by the message rules, into `handler`, building nothing itself.
template <class Handler>
bool readJson(const std::string& text, Handler& handler) {
    // The iterative flag keeps the reader itself from recursing, but handlers and later walks over
    // a document may recurse, so the depth is limited before the first event.
    if (!depthWithin(text, kMaxDepth)) return false;
    rapidjson::MemoryStream memory(text.data(), text.size());
    TextStream stream(memory);
    rapidjson::Reader reader;
    // A handler that returns false stops the reader with a termination error. A schema violation
    // therefore gives false here just as malformed text does.
    return !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
}

// Whether a text that parses has a string as its root value.
struct RootKind : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootKind> {
    // The base handler sends the events not overridden here to Default, including the start of an
    // object or array. By the time a key or nested string arrives, mFirst is already false: "a"
    // sets mString, ["a"] does not.
    bool Default() {
        mFirst = false;
        return true;
    }
    bool String(const char*, rapidjson::SizeType, bool) {
        if (mFirst) mString = true;
        mFirst = false;
        return true;
    }
    bool mFirst = true;
    bool mString = false;
};

// Hands the reader's events on to a document. The validator gives each of its nested
// validators (one per branch of a "oneOf") a default-constructed handler of this type, one
// static instance shared by all: it must keep nothing, so here it drops every event. (A
// document in that place would keep every message's values until the process ends.)
class DocumentSink {
public:
    DocumentSink() = default;
    explicit DocumentSink(rapidjson::Document& document) : mDocument(&document) {}

    // Without a document each event answers true, because false would tell the validator to stop.
    // With one, the document's own answer is passed on.
    bool Null() { return !mDocument || mDocument->Null(); }
    bool Bool(bool b) { return !mDocument || mDocument->Bool(b); }
    bool Int(int i) { return !mDocument || mDocument->Int(i); }
    bool Uint(unsigned u) { return !mDocument || mDocument->Uint(u); }
    bool Int64(std::int64_t i) { return !mDocument || mDocument->Int64(i); }
    bool Uint64(std::uint64_t u) { return !mDocument || mDocument->Uint64(u); }
    bool Double(double d) { return !mDocument || mDocument->Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        return !mDocument || mDocument->RawNumber(s, n, copy);
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return !mDocument || mDocument->String(s, n, copy);
    }
    bool StartObject() { return !mDocument || mDocument->StartObject(); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        return !mDocument || mDocument->Key(s, n, copy);
    }
    bool EndObject(rapidjson::SizeType members) {
        return !mDocument || mDocument->EndObject(members);
    }
    bool StartArray() { return !mDocument || mDocument->StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        return !mDocument || mDocument->EndArray(elements);
    }

private:
    // Not owned; the document has to outlive the sink.
    rapidjson::Document* mDocument = nullptr;
};

std::string pointerText(const rapidjson::Pointer& pointer) {
    // Gives the URI fragment form: the root is "#" and its member Body is "#/Body".
    rapidjson::StringBuffer buffer;
    pointer.StringifyUriFragment(buffer);
    return buffer.GetString();
}

std::string quoted(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed along, so a NUL inside the text is escaped and does not cut it short.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string placeBody(const std::string& body) {
    // Text that parses to anything but a string goes into the message unchanged, so {"a":1} stays
    // an object. Plain text such as hello becomes "hello", and an empty body becomes "". A body
    // that is itself a JSON string is quoted once more, so that the receiver, on decoding it, gets
    // back the same characters, quotes included.
    RootKind root;
    if (readJson(body, root) && !root.mString) return body;
    return quoted(body);
}

std::string callTypeName(KDX::CallType type) {
    // The unsigned cast turns a negative value into a large one, which ends as UNKNOWN and not as
    // an index. RESPONSE gets its own spelling because the table holds "Response", which
    // GetMethodType's upper-cased word could not match.
    const auto index = static_cast<std::uint32_t>(type);
    return index <= KDX::RESPONSE ? (index == KDX::RESPONSE ? "RESPONSE" : calltypes[index])
                                  : "UNKNOWN";
}

bool isBlank(char c) {
    // A fixed set, so the result does not change with the locale as isspace may.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const std::string& orEmpty(const std::string* body) {
    // The empty string is static so that the returned reference stays valid after the call.
    static const std::string empty;
    return body ? *body : empty;
}

}  // namespace

bool ParseJson(rapidjson::Document& document, const std::string& text) {
    if (!depthWithin(text, kMaxDepth)) {
        // Nesting that is too deep leaves a null value and records no parse error, which lets a
        // caller with a fresh document tell this refusal from malformed text.
        document.SetNull();
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError();
}

bool ParseValidJson(rapidjson::Document& document, const std::string& text, const char* schema) {
    // Parsing through the validator reads the text once; only a failure, rare, is read again
    // the slow way for its log lines.
    {
        // The order of these three matters: the validator uses both the sink and the allocator, so
        // it is declared last and destroyed first.
        ValidationState state;
        DocumentSink sink(document);
        Validator<DocumentSink> validator(schemaFor(schema), sink, &state.allocator());
        bool read = false;
        // Populate takes the finished root value only if the generator returns true. On false, a
        // half-built value is dropped and not taken for a complete one.
        auto generator = [&](rapidjson::Document&) { return read = readJson(text, validator); };
        document.Populate(generator);
        if (read && validator.IsValid()) return true;
    }
    // Text that does not parse returns false without a log line. Text that parses but breaks the
    // schema is logged, and the document then holds the parsed message although the result is
    // false.
    return ParseJson(document, text) && ValidateAgainstSchema(document, schema);
}

bool ValidateAgainstSchema(const rapidjson::Document& document, const char* schema) {
    rapidjson::SchemaValidator validator(schemaFor(schema));
    // Accept walks the document recursively and stops at the first violation, so the log lines
    // below describe that one. The walk relies on the document's depth being limited, as ParseJson
    // does.
    if (document.Accept(validator)) return true;

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"validation failed for msg: %s\"",
                 StringifyJson(document).c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"Invalid schema: %s\\n\"",
                 pointerText(validator.GetInvalidSchemaPointer()).c_str());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"Invalid keyword: %s\\n\"",
                 validator.GetInvalidSchemaKeyword());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"Invalid document: %s\\n\"",
                 pointerText(validator.GetInvalidDocumentPointer()).c_str());
    return false;
}

bool ValidateAgainstSchema(const std::string& message, const char* schema) {
    {
        // With no output handler, a valid message is checked without building a document.
        ValidationState state;
        Validator<> validator(schemaFor(schema), &state.allocator());
        if (readJson(message, validator) && validator.IsValid()) return true;
    }
    rapidjson::Document document;
    if (!ParseJson(document, message)) {
        // The document is fresh, so a failure without a parse error can only mean excessive
        // nesting. It is logged as offset 0 with the termination code, as there is no recorded
        // error to show.
        const bool tooDeep = !document.HasParseError();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[KDX AS] Parsing JSON message failed at %d: %d",
                     tooDeep ? 0 : static_cast<int>(document.GetErrorOffset()),
                     tooDeep ? static_cast<int>(rapidjson::kParseErrorTermination)
                             : static_cast<int>(document.GetParseError()));
        return false;
    }
    return ValidateAgainstSchema(document, schema);
}

bool ValidateJsonString(const std::string& text) {
    rapidjson::Document document;
    // Any JSON value counts, a bare number or string as well as an object.
    return ParseJson(document, text);
}

std::string StringifyJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string PrettyStringifyJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string PrettyStringifyJson(const std::string& text) {
    rapidjson::Document document;
    // An empty result marks text that does not parse, since no JSON value prints as nothing.
    if (!ParseJson(document, text)) return {};
    return PrettyStringifyJson(static_cast<const rapidjson::Value&>(document));
}

KDX::CallType GetMethodType(const std::string& name) {
    // Plain ASCII, as every message's method is, needs no stream: the names hold no letter
    // that a locale upper-cases differently.
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // Only the first blank-delimited word counts, in any case: "  get x" gives the word GET.
        // What follows it is ignored.
        auto begin = std::find_if_not(name.begin(), name.end(), isBlank);
        const auto end = std::find_if(begin, name.end(), isBlank);
        std::string word(begin, end);
        for (auto& c : word) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        // The loop needs the enum values from POST to RESPONSE to be consecutive.
        for (std::uint32_t i = KDX::POST; i <= KDX::RESPONSE; ++i) {
            if (word == callTypeName(static_cast<KDX::CallType>(i))) {
                return static_cast<KDX::CallType>(i);
            }
        }
        return KDX::UNKNOWN;
    }
    std::istringstream stream(name);
    // Preset, so that a failed read which assigns nothing still returns UNKNOWN.
    KDX::CallType type = KDX::UNKNOWN;
    stream >> type;
    return type;
}

std::string JsonifyElement(const std::string& name, const std::string& value, bool quote,
                           const std::string& suffix) {
    // The name is not escaped, so it has to be free of quotes and backslashes. An unquoted value
    // goes in as it stands and must already be valid JSON. For example, name Uri, value a, quoted,
    // with suffix "," gives "Uri":"a", including the comma.
    return "\"" + name + "\":" + (quote ? quoted(value) : value) + suffix;
}

std::string JsonifyElement(const std::string& name, std::int64_t value, bool quote,
                           const std::string& suffix) {
    return JsonifyElement(name, std::to_string(value), quote, suffix);
}

std::string JsonifyElement(const std::string& name, KDX::CallType value, bool quote,
                           const std::string& suffix) {
    return JsonifyElement(name, callTypeName(value), quote, suffix);
}

std::string ConstructJsonReq(KDX::CallType type, std::uint64_t id, const std::string& uri,
                             const std::string& body) {
    // A type outside the table gives an empty method, not a read past its end.
    const char* method = static_cast<std::size_t>(type) < 6 ? calltypes[type] : "";
    std::string message = "{";
    // The id is turned into text here because the integer overload is signed: the largest 64-bit
    // id would come out as -1.
    message += JsonifyElement("RequestId", std::to_string(id), false, ",");
    message += JsonifyElement("Method", std::string(method), true, ",");
    message += JsonifyElement("Type", std::string(id_req), true, ",");
    message += JsonifyElement(id_uri, uri, true, ",");
    message += JsonifyElement("Body", placeBody(body), false, "}");
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] %s", message.c_str());
    return message;
}

std::string ConstructJsonReq(KDX::CallType type, std::uint64_t id, const std::string& uri,
                             const std::string* body) {
    // A null body is sent like an empty one, as "Body":"".
    return ConstructJsonReq(type, id, uri, orEmpty(body));
}

std::uint64_t NextRequestId(std::atomic<std::uint64_t>& counter) {
    for (;;) {
        // The increment is atomic, so concurrent callers get different ids. When the counter wraps
        // from its maximum to 0, the loop takes the next value, 1, so 0 is never handed out.
        const std::uint64_t id = ++counter;
        if (id != 0) return id;
    }
}

std::string ConstructJsonRsp(KDX::CallType type, std::uint64_t id, const KDX::Header& header,
                             const std::string& body) {
    std::string message = "{";
    message += JsonifyElement("RequestId", std::to_string(id), false, ",");
    message += JsonifyElement("Method", type, true, ",");
    message += JsonifyElement("Type", std::string(id_rsp), true, ",");
    // The header's members are inserted as they are, so they must come without enclosing braces or
    // a trailing comma. The comma is added only if there are members, as an empty header would
    // otherwise leave two in a row.
    const std::string members = header.serialize(false);
    if (!members.empty()) message += members + ",";
    message += JsonifyElement("Body", placeBody(body), false, "}");
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] %s", message.c_str());
    return message;
}

std::string ConstructJsonRsp(KDX::CallType type, std::uint64_t id, const KDX::Header& header,
                             const std::string* body) {
    return ConstructJsonRsp(type, id, header, orEmpty(body));
}

std::string StripProtocolPrefix(const std::string& uri) {
    const auto mark = uri.find("://");
    return mark == std::string::npos ? uri : uri.substr(mark + 3);
}

std::size_t ChopUp(std::vector<std::string>& list, const char* text, const char* delimiters) {
    // Pieces are appended to what the list already holds, and the result is the list's whole size,
    // not the number added.
    if (!text) return list.size();
    if (!delimiters) {
        // Without delimiters the text is one piece, even when it is empty.
        list.emplace_back(text);
        return list.size();
    }
    const char* start = text;
    for (const char* p = text;; ++p) {
        // The end of the text closes the last piece as a delimiter does. Empty pieces are dropped,
        // so "/a//b" cut at "/" adds just "a" and "b".
        if (*p == '\0' || std::strchr(delimiters, *p)) {
            if (p > start) list.emplace_back(start, p);
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return list.size();
}

}  // namespace as_utils
