/*
 * Converts between JSON text and Value. Reading drives Boost.JSON's parser, whose events Builder
 * turns into values on a stack of open containers; the finished root lands in mResult, from where
 * read moves it out. Writing walks a Value recursively and appends compact text to a string, which
 * the stream version empties into its stream as it grows.
 */
#include "platform/json/JsonText.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sjson {

namespace {

// Builds the value straight from the parser's events: no intermediate document, so a large
// text is allocated once, not twice.
class Builder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Value mResult;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code&) {
        mStack.push_back(Frame{Value(Array()), std::string()});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) {
        mStack.push_back(Frame{Value(Object()), std::string()});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

    // The parser may deliver a string in pieces, the last one through on_string; mText gathers
    // them and is left empty by the swap there.
    bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        mText.append(part.data(), part.size());
        return true;
    }
    bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        mText.append(part.data(), part.size());
        std::string text;
        text.swap(mText);
        return add(Value(std::move(text)));
    }
    bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        mStack.back().key.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        // Goes to the innermost object's frame, so a nested object builds its keys without
        // touching its parent's pending one.
        mStack.back().key.append(part.data(), part.size());
        return true;
    }
    bool on_number_part(boost::json::string_view part, boost::system::error_code&) {
        mNumber.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) {
        // An integer arrives already converted, so its gathered text is dropped; left in place it
        // would run into the next real.
        mNumber.clear();
        return add(Value(static_cast<long long>(v)));
    }
    // Reached by integers too large for a signed 64-bit one, from 9223372036854775808 up.
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code&) {
        mNumber.clear();
        return add(Value(static_cast<unsigned long long>(v)));
    }
    // The parser's own conversion may be off in the last bit for long numbers, so a value
    // written with 17 digits would drift on every read: the text is converted again, rounded
    // correctly.
    bool on_double(double v, boost::json::string_view last, boost::system::error_code&) {
        mNumber.append(last.data(), last.size());
        double exact = 0;
        const auto r = std::from_chars(mNumber.data(), mNumber.data() + mNumber.size(), exact);
        mNumber.clear();
        // A text out of double's range, such as 1e400, leaves exact unset with an error code; the
        // parser's own value is taken then.
        return add(Value(r.ec == std::errc() ? exact : v));
    }
    bool on_bool(bool v, boost::system::error_code&) { return add(Value(v)); }
    bool on_null(boost::system::error_code&) { return add(Value()); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    struct Frame {
        Value container;
        std::string key;  // the pending member's key, when the container is an object
    };

    // Puts a finished value where it belongs: the result when no container is open, else the
    // innermost one. For {"a":[1,2]} the object and then the array are pushed, 1 and 2 join the
    // array, close adds the array under "a", and the last close finds the stack empty and sets
    // mResult.
    bool add(Value&& v) {
        if (mStack.empty()) {
            mResult = std::move(v);
            return true;
        }
        Frame& top = mStack.back();
        if (top.container.type() == Value::Type::Array) {
            top.container.getArray().push_back(std::move(v));
        } else {
            // A repeated key keeps the last value.
            top.container.getObject().insert_or_assign(std::move(top.key), std::move(v));
            // A moved-from string may hold anything, and the next key is appended to this one, so
            // it must be emptied.
            top.key.clear();
        }
        return true;
    }

    bool close() {
        Value done = std::move(mStack.back().container);
        // Popped before add, so that the container goes to its parent and not into itself.
        mStack.pop_back();
        return add(std::move(done));
    }

    std::vector<Frame> mStack;
    std::string mText;
    std::string mNumber;
};

void writeString(const std::string& s, std::string& out) {
    out += '"';
    // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters below. They are copied as they are.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    // Six characters and the terminator fit the 8 bytes: 0x01 becomes a backslash,
                    // u and 0001.
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

template <typename T>
void writeInteger(T v, std::string& out) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void writeReal(double v, std::string& out) {
    // JSON has no notation for infinity or NaN; they come back as null when read.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The text of printf's "%.17g", which to_chars with a precision is defined to give,
    // made without printf's arbitrary-precision digits.
    char buf[32];
    // 17 significant digits identify a double: 0.1 becomes 0.10000000000000001, which on_double
    // turns back into the same bits. A whole value such as 1.0 is written as 1 and read back as an
    // integer.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

}  // namespace

bool read(const std::string& text, Value& out) {
    boost::json::basic_parser<Builder> parser(boost::json::parse_options{});
    boost::system::error_code ec;
    // The false says that no more text follows, so a cut-off document is an error and not a pause.
    // On failure out is left as it was.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Anything after the value but blanks is an error, as it is for a document parse.
    if (ec || !parser.done() || used != text.size()) return false;
    out = std::move(parser.handler().mResult);
    return true;
}

namespace {

// Past this many bytes the text written so far is handed to the stream: a large document is
// not held as one string beside the value.
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

// Writes `value` to `out`; with `sink`, hands what `out` holds to it whenever that passes
// kFlushBytes, so `out` stays short.
void writeTo(const Value& value, std::string& out, std::ostream* sink) {
    // Called after an item is complete, so one long string is held whole before it is handed over.
    // Without a sink it does nothing.
    auto flush = [&] {
        if (sink && out.size() >= kFlushBytes) {
            sink->write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
        }
    };
    switch (value.type()) {
        case Value::Type::Null:
            out += "null";
            break;
        case Value::Type::Bool:
            out += value.getBool() ? "true" : "false";
            break;
        case Value::Type::Int:
            writeInteger(value.getInt64(), out);
            break;
        case Value::Type::UInt:
            writeInteger(value.getUInt64(), out);
            break;
        case Value::Type::Real:
            writeReal(value.getReal(), out);
            break;
        case Value::Type::String:
            writeString(value.getStr(), out);
            break;
        case Value::Type::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.getArray()) {
                if (!first) out += ',';
                first = false;
                writeTo(item, out, sink);
                flush();
            }
            out += ']';
            break;
        }
        case Value::Type::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.getObject()) {
                if (!first) out += ',';
                first = false;
                writeString(key, out);
                out += ':';
                writeTo(member, out, sink);
                flush();
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void write(const Value& value, std::string& out) { writeTo(value, out, nullptr); }

std::string write(const Value& value) {
    std::string out;
    write(value, out);
    return out;
}

void write(const Value& value, std::ostream& out) {
    std::string text;
    // 65536 + 16384 = 81920 bytes: the last item written may carry text past the flush limit, and
    // the spare quarter takes up a modest overshoot without a reallocation.
    text.reserve(kFlushBytes + kFlushBytes / 4);
    writeTo(value, text, &out);
    // What came after the last flush, at least the closing bracket of a container, is still in
    // text.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace sjson
