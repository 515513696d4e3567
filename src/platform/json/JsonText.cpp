#include "platform/json/JsonText.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace sjson {

namespace {

Value fromBoost(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return Value();
        case boost::json::kind::bool_:
            return Value(v.get_bool());
        case boost::json::kind::int64:
            return Value(static_cast<long long>(v.get_int64()));
        case boost::json::kind::uint64:
            return Value(static_cast<unsigned long long>(v.get_uint64()));
        case boost::json::kind::double_:
            return Value(v.get_double());
        case boost::json::kind::string:
            return Value(std::string(v.get_string()));
        case boost::json::kind::array: {
            Array items;
            items.reserve(v.get_array().size());
            for (const auto& item : v.get_array()) items.push_back(fromBoost(item));
            return Value(std::move(items));
        }
        case boost::json::kind::object: {
            Object members;
            for (const auto& member : v.get_object())
                members[std::string(member.key())] = fromBoost(member.value());
            return Value(std::move(members));
        }
    }
    return Value();
}

void writeString(const std::string& s, std::string& out) {
    out += '"';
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
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void writeReal(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%.17g", v);
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace

bool read(const std::string& text, Value& out) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec);
    if (ec) return false;
    out = fromBoost(parsed);
    return true;
}

void write(const Value& value, std::string& out) {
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
                write(item, out);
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
                write(member, out);
            }
            out += '}';
            break;
        }
    }
}

std::string write(const Value& value) {
    std::string out;
    write(value, out);
    return out;
}

void write(const Value& value, std::ostream& out) {
    std::string text;
    write(value, text);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace sjson
