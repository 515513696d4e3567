/*
 * Turns property-tree and JSON values into chunks of an id, a length and a payload, collected in
 * one byte buffer. The add overloads settle empty chunks and placeholders, addValue puts in the
 * substitute for nil, and addConverted picks the payload from the descriptor's format. A chunk's
 * header goes in before its payload, so a chunk refused for its size leaves no bytes behind, and
 * the chunk writers then return 0 instead of the bytes written. Differential formats and base
 * values go through an EncoderState that is held weakly and may be gone.
 */
#include "kbem/BKflBuilder.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <cstring>

#include "kbem/EncoderState.h"
#include "kbem/KbemLog.h"

namespace BKFL {

namespace pt = boost::property_tree;

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/BKflBuilder";
// Marker texts that a tree node may carry: with headers on, the first makes add write nothing; the
// second stands for nil.
const char kPlaceholder[] = "___PLACEHOLDER____";
const char kNilValue[] = "___NILVALUE___";

// A range test on the enum, as in isIntegerFormat: it holds only while the formats between the two
// ends are declared side by side, so a format added in between would count as a time.
bool isTimeFormat(KflFormat f) { return f >= KFL_TIME64 && f <= KFL_LOCAL64; }

bool isIntegerFormat(KflFormat f) {
    return (f >= KFL_UINT8 && f <= KFL_UINT64) || (f >= KFL_INT8 && f <= KFL_INT64);
}

bool isIntDifferential(KflFormat f) {
    return f == KFL_DUINT8 || f == KFL_DUINT16 || f == KFL_DINT8 || f == KFL_DINT16;
}

// Gives the payload bytes of the fixed-width formats; 0 means the format has no fixed width, as
// with KFL_UTF8.
uint8_t formatSize(KflFormat f) {
    switch (f) {
        case KFL_BOOL:
        case KFL_UINT8:
        case KFL_INT8:
        case KFL_DUINT8:
        case KFL_DINT8:
        case KFL_ENUM:
            return 1;
        case KFL_UINT16:
        case KFL_INT16:
        case KFL_DUINT16:
        case KFL_DINT16:
            return 2;
        case KFL_UINT32:
        case KFL_INT32:
        case KFL_FLOAT32:
        case KFL_DFLOAT32:
        case KFL_UTC32:
            return 4;
        case KFL_UINT64:
        case KFL_INT64:
        case KFL_FLOAT64:
        case KFL_TIME64:
        case KFL_UTC64:
        case KFL_LOCAL64:
            return 8;
        default:
            return 0;
    }
}

// Null gives the word "null", so a JSON null in a KFL_UTF8 chunk without a nil value is written as
// that text. Objects and arrays give empty text.
std::string toString(const sjson::Value& v) {
    switch (v.type()) {
        case sjson::Value::Type::String:
            return v.getStr();
        case sjson::Value::Type::Bool:
            return v.getBool() ? "true" : "false";
        case sjson::Value::Type::Int:
            return std::to_string(v.getInt64());
        case sjson::Value::Type::UInt:
            return std::to_string(v.getUInt64());
        case sjson::Value::Type::Real:
            return boost::lexical_cast<std::string>(v.getReal());
        case sjson::Value::Type::Null:
            return "null";
        default:
            return std::string();
    }
}

// Text has to be a number from end to end: "12" gives 12, while "12abc" and empty text give 0
// rather than an error.
double toDouble(const sjson::Value& v) {
    switch (v.type()) {
        case sjson::Value::Type::String:
            try {
                return boost::lexical_cast<double>(v.getStr());
            } catch (const boost::bad_lexical_cast&) {
                return 0.0;
            }
        case sjson::Value::Type::Bool:
            return v.getBool() ? 1.0 : 0.0;
        case sjson::Value::Type::Int:
            return static_cast<double>(v.getInt64());
        case sjson::Value::Type::UInt:
            return static_cast<double>(v.getUInt64());
        case sjson::Value::Type::Real:
            return v.getReal();
        default:
            return 0.0;
    }
}

uint64_t integerOrZero(const sjson::Value& v) { return v.isInteger() ? v.getUInt64() : 0; }

// A decimal 0-255 in the whole text (blanks around it allowed), else 0.
uint8_t decimalByte(const pt::ptree& node) {
    // The default of -1 lies outside the range test, so unreadable text ends as 0 just as "256"
    // does.
    int n = node.get_value<int>(-1);
    return n >= 0 && n <= 255 ? static_cast<uint8_t>(n) : 0;
}

// Low byte of a real truncated toward zero, without leaving the integers' range.
uint8_t lowByteOf(double x) {
    if (!std::isfinite(x)) return 0;
    // Converting a double that an integer type cannot hold is undefined in C++, so the wrapping is
    // done in floating point: 300.7 becomes 300 and then 44, -1.5 becomes -1 and then 255.
    double m = std::fmod(std::trunc(x), 256.0);
    if (m < 0) m += 256.0;
    return static_cast<uint8_t>(m);
}

}  // namespace

// Carries one value to addConverted, from either source: one of node and json is set, and node
// decides which is read. Both are borrowed and must outlive the call. nil marks a substituted
// value, which the encode modifier must leave alone.
struct BKflBuilder::Input {
    const pt::ptree* node = nullptr;
    const sjson::Value* json = nullptr;
    bool nil = false;
};

BKflBuilder::BKflBuilder(std::weak_ptr<EncoderState> state) : mState(std::move(state)) {}

void BKflBuilder::addData(const std::vector<uint8_t>& bytes) {
    if (mMeter) mMeter->keep(bytes.size());
    mData.insert(mData.end(), bytes.begin(), bytes.end());
}

// The writers other than addData end here, which keeps the metering in one place. An insert in the
// middle moves the bytes behind it, so offsets a caller holds past insertAt grow by count.
void BKflBuilder::insert(const uint8_t* bytes, size_t count, uint32_t insertAt) {
    if (mMeter) mMeter->keep(count);
    if (insertAt >= mData.size())
        mData.insert(mData.end(), bytes, bytes + count);
    else
        mData.insert(mData.begin() + insertAt, bytes, bytes + count);
}

// kAppend has to stay as it is: 0xFFFFFFFF + 2 would wrap to 1 and put the payload near the start
// of the buffer instead of at its end.
static uint32_t advance(uint32_t insertAt, size_t by) {
    return insertAt == BKflBuilder::kAppend ? insertAt : insertAt + static_cast<uint32_t>(by);
}

// Appends eight bytes, the magic first, whether or not mWriteHeaders is set, as that flag governs
// chunk headers alone.
void BKflBuilder::addMsgHeader(uint32_t magic, uint32_t version) {
    addValue(magic, 4);
    addValue(version, 4);
}

bool BKflBuilder::addByte(uint8_t byte, uint32_t insertAt) {
    insert(&byte, 1, insertAt);
    return true;
}

// Writes the lowest byte first whatever the host's order: 0x1234 with size 2 gives 34 12. Higher
// bytes are dropped, which also shortens negative numbers correctly: -2 with size 1 gives FE.
uint8_t BKflBuilder::addValue(uint64_t value, uint8_t size, uint32_t insertAt) {
    uint8_t bytes[8];
    uint8_t n = size > 8 ? 8 : size;
    // bound: at most 8 bytes of a value
    for (uint8_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    insert(bytes, n, insertAt);
    return size;
}

// Size of header and payload together, and it must agree with the header that addChunkHeader
// builds: id 300 with 300 payload bytes takes 300 + 2 + 2 + 4 = 308.
uint64_t BKflBuilder::calcChunkSize(uint16_t id, uint64_t payloadSize) {
    return payloadSize + 2 + (id >= 255 ? 2 : 0) + (payloadSize >= 255 ? 4 : 0);
}

bool BKflBuilder::addChunkHeader(uint16_t id, uint64_t payloadSize, uint8_t& headerLength,
                                 uint32_t insertAt) {
    headerLength = 0;
    // Without headers the payloads follow each other bare. This counts as success with a header
    // length of 0, and the size limit is not applied.
    if (!mWriteHeaders) return true;
    uint64_t whole = calcChunkSize(id, payloadSize);
    // A maximum of 0 means no limit. The check comes before the first insert, so a refused chunk
    // leaves the buffer unchanged.
    if (mMaxChunkSize != 0 && whole > mMaxChunkSize) {
        KBEM_LOG(LOG_LEVEL_ERROR, "KflEncoder::BKflBuilder: Chunk (%i) size (%i) exceeds max (%i)",
                 int(id), int(whole), int(mMaxChunkSize));
        return false;
    }
    // The longest header fills this exactly: three bytes for the id and five for the length.
    uint8_t header[8];
    uint8_t n = 0;
    if (id < 255) {
        header[n++] = static_cast<uint8_t>(id);
    } else {
        // 0xFF announces the long form, so 255 itself must use it too: id 254 is FE, id 255 is FF
        // FF 00 and id 300 is FF 2C 01.
        header[n++] = 0xFF;
        header[n++] = static_cast<uint8_t>(id);
        header[n++] = static_cast<uint8_t>(id >> 8);
    }
    if (payloadSize < 255) {
        header[n++] = static_cast<uint8_t>(payloadSize);
    } else {
        // The length follows the same scheme with four bytes after the mark: 300 is written as FF
        // 2C 01 00 00.
        header[n++] = 0xFF;
        // bound: four bytes
        for (int i = 0; i < 4; ++i) header[n++] = static_cast<uint8_t>(payloadSize >> (8 * i));
    }
    insert(header, n, insertAt);
    headerLength = n;
    return true;
}

bool BKflBuilder::addChunkHeader(uint16_t id, uint64_t payloadSize) {
    uint8_t length = 0;
    // bound: calls the other overload once
    return addChunkHeader(id, payloadSize, length, kAppend);
}

uint8_t BKflBuilder::addByteChunk(uint16_t id, uint8_t byte, uint32_t insertAt) {
    uint8_t header = 0;
    if (!addChunkHeader(id, 1, header, insertAt)) return 0;
    // The header already stands at insertAt, so the payload goes right behind it: inserting at 10
    // with a two-byte header puts the byte at 12.
    addByte(byte, advance(insertAt, header));
    return header + 1;
}

uint8_t BKflBuilder::addValueChunk(uint16_t id, uint8_t size, uint64_t value, uint32_t insertAt) {
    uint8_t header = 0;
    if (!addChunkHeader(id, size, header, insertAt)) return 0;
    addValue(value, size, advance(insertAt, header));
    return header + size;
}

uint8_t BKflBuilder::addFloatChunk(uint16_t id, uint8_t size, double value, uint32_t insertAt) {
    uint8_t header = 0;
    if (!addChunkHeader(id, size, header, insertAt)) return 0;
    uint8_t bytes[8];
    // Size 4 narrows the number to a float first; otherwise the double's own eight bytes are
    // taken. Both are copied in the host's byte order, while addValue shifts its bytes out.
    if (size == 4) {
        float f = static_cast<float>(value);
        std::memcpy(bytes, &f, 4);
    } else {
        std::memcpy(bytes, &value, 8);
    }
    insert(bytes, size > 8 ? 8 : size, advance(insertAt, header));
    return header + size;
}

// The closing zero byte is part of the payload and of its length: "abc" under id 5 gives 05 04 61
// 62 63 00 and returns 6. Empty text therefore still has a payload of one byte.
uint32_t BKflBuilder::addStringChunk(uint16_t id, const std::string& text, uint32_t insertAt) {
    uint8_t header = 0;
    if (!addChunkHeader(id, text.size() + 1, header, insertAt)) return 0;
    insert(reinterpret_cast<const uint8_t*>(text.data()), text.size(), advance(insertAt, header));
    addByte(0, advance(insertAt, header + text.size()));
    return header + static_cast<uint32_t>(text.size()) + 1;
}

uint32_t BKflBuilder::add(const PathDescriptor* d, const pt::ptree& node, uint32_t insertAt) {
    if (!d) return 0;
    uint8_t header = 0;
    // A query without a format has no payload to convert, so its header alone is written, whatever
    // the node holds.
    if (d->type == PathDescriptor::QUERY && d->format == KFL_FORMAT_UNSET)
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    const std::string& text = node.data();
    if (mWriteHeaders && text == kPlaceholder) return 0;
    // Empty text becomes a chunk without payload. KFL_UTF8 is left out because empty text is a
    // value there and gets its zero byte. Nil ends here for KFL_NONE only; other formats need the
    // substitute from addValue.
    if (mWriteHeaders && d->format != KFL_UTF8 &&
        (text.empty() || (d->format == KFL_NONE && text == kNilValue)))
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    return addValue(d, node, insertAt);
}

uint32_t BKflBuilder::add(const PathDescriptor* d, const sjson::Value& value, uint32_t insertAt) {
    if (!d) return 0;
    uint8_t header = 0;
    if (d->type == PathDescriptor::QUERY && d->format == KFL_FORMAT_UNSET)
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    if (mWriteHeaders && d->format == KFL_NONE) {
        // A format without payload can only express null, so another value writes nothing.
        if (!value.isNull()) return 0;
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    }
    // Containers have no single value to convert. Empty JSON text does pass, unlike empty tree
    // text: for KFL_UINT8 without a modifier it is written as a one-byte 0.
    if (value.type() == sjson::Value::Type::Object || value.type() == sjson::Value::Type::Array)
        return 0;
    return addValue(d, value, insertAt);
}

// A tree node holds nothing but text, so nil needs a marker there, while JSON has its own null.
bool BKflBuilder::isNil(const pt::ptree& node) { return node.data() == kNilValue; }

bool BKflBuilder::isNil(const sjson::Value& value) { return value.isNull(); }

sjson::Value BKflBuilder::getNilValue(const PathDescriptor* d, const sjson::Value& value) {
    if (!d->hasNilValue) return value;
    const std::string& nil = d->nilValue;
    // Comes before the test for empty text, since an empty string is a valid nil value for text.
    if (d->format == KFL_UTF8) return sjson::Value(nil);
    if (nil.empty()) return sjson::Value();
    try {
        switch (d->format) {
            case KFL_FLOAT64:
                return sjson::Value(boost::lexical_cast<double>(nil));
            case KFL_FLOAT32:
                // Reading as float first rounds the number to what 32 bits can hold before it is
                // widened again.
                return sjson::Value(static_cast<double>(boost::lexical_cast<float>(nil)));
            case KFL_BOOL:
                return sjson::Value(nil == "true");
            default:
                // Serves integers, enums and times, so a nil value for a time is a plain number
                // here, which addTime then writes without conversion. Text such as "1.5" fails and
                // gives a default Value.
                return sjson::Value(boost::lexical_cast<long long>(nil));
        }
    } catch (const boost::bad_lexical_cast&) {
        return sjson::Value();
    }
}

uint32_t BKflBuilder::addValue(const PathDescriptor* d, const pt::ptree& node, uint32_t insertAt) {
    pt::ptree substitute;
    Input in;
    in.node = &node;
    if (isNil(node)) {
        // Without a nil value the substitute is empty text, which the conversions below turn into
        // their zero: 0 for KFL_INT32, false for KFL_BOOL.
        substitute.put_value(d->hasNilValue ? d->nilValue : std::string());
        in.node = &substitute;
        in.nil = true;
    }
    // KFL_D0 passes the value to the state as the base of the referenced descriptor. When
    // writeBaseValue returns true nothing is written here; otherwise an empty chunk is.
    if (d->format == KFL_D0) {
        uint8_t header = 0;
        if (writeBaseValue(d->reference.get(), node)) return 0;
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    }
    return addConverted(d, in, insertAt);
}

uint32_t BKflBuilder::addValue(const PathDescriptor* d, const sjson::Value& value,
                               uint32_t insertAt) {
    sjson::Value substitute;
    Input in;
    in.json = &value;
    if (isNil(value)) {
        substitute = getNilValue(d, value);
        in.json = &substitute;
        in.nil = true;
    }
    if (d->format == KFL_D0) {
        uint8_t header = 0;
        if (writeBaseValue(d->reference.get(), value)) return 0;
        return addChunkHeader(d->id, 0, header, insertAt) ? header : 0;
    }
    return addConverted(d, in, insertAt);
}

// Formats with rules of their own are handled in the switch; plain and differential integers leave
// it through the default and are told apart below it.
uint32_t BKflBuilder::addConverted(const PathDescriptor* d, const Input& in, uint32_t insertAt) {
    const KflFormat f = d->format;
    const bool tree = in.node != nullptr;
    // Evaluated only where a number is wanted, so text and time formats never go through this
    // conversion. Tree text that is no number gives 0.
    auto number = [&] { return tree ? in.node->get_value<double>(0.0) : toDouble(*in.json); };
    switch (f) {
        case KFL_UTF8:
            return addStringChunk(d->id, tree ? in.node->data() : toString(*in.json), insertAt);
        case KFL_BOOL: {
            uint8_t b = 0;
            if (tree) {
                b = in.node->get_value<bool>(false) ? 1 : 0;
            } else {
                const sjson::Value& v = *in.json;
                switch (v.type()) {
                    case sjson::Value::Type::String:
                        // For JSON text only these two exact spellings are false: "False" and
                        // empty text give 1.
                        b = v.getStr() == "false" || v.getStr() == "0" ? 0 : 1;
                        break;
                    case sjson::Value::Type::Bool:
                        b = v.getBool() ? 1 : 0;
                        break;
                    case sjson::Value::Type::Int:
                    case sjson::Value::Type::UInt:
                        b = static_cast<int32_t>(v.getInt64()) != 0 ? 1 : 0;
                        break;
                    case sjson::Value::Type::Real:
                        b = v.getReal() != 0.0 ? 1 : 0;
                        break;
                    default:
                        break;
                }
            }
            return addByteChunk(d->id, b, insertAt);
        }
        case KFL_ENUM: {
            std::string text = tree ? in.node->data() : toString(*in.json);
            // JSON values are looked up by their text as well, so the number 3 finds an entry
            // named "3" and true one named "true". Only a miss falls back to a numeric code.
            auto it = d->enumValues.find(text);
            uint8_t code = 0;
            if (it != d->enumValues.end()) {
                code = it->second;
            } else if (tree) {
                code = decimalByte(*in.node);
            } else {
                const sjson::Value& v = *in.json;
                switch (v.type()) {
                    case sjson::Value::Type::String:
                        // A single character stands for its own code, "A" giving 65, and longer
                        // text gives 0. Tree text is instead read as a decimal number by
                        // decimalByte.
                        code = v.getStr().size() == 1 ? static_cast<uint8_t>(v.getStr()[0]) : 0;
                        break;
                    case sjson::Value::Type::Int:
                    case sjson::Value::Type::UInt:
                        code = static_cast<uint8_t>(v.getUInt64());
                        break;
                    case sjson::Value::Type::Real:
                        code = lowByteOf(v.getReal());
                        break;
                    case sjson::Value::Type::Bool:
                        code = v.getBool() ? 1 : 0;
                        break;
                    default:
                        break;
                }
            }
            return addByteChunk(d->id, code, insertAt);
        }
        case KFL_FLOAT32:
        case KFL_FLOAT64:
        case KFL_DFLOAT32: {
            double x = number();
            auto state = mState.lock();
            // The state comes before the modifier, so the modifier works on what the state
            // returns. If the state is gone or there is no reference, the number itself is used.
            if (f == KFL_DFLOAT32 && d->reference && state)
                x = state->getFloatDifferential(d, x);
            if (!in.nil && d->encodeModifier.valid) x = d->encodeModifier.eval(x);
            return addFloatChunk(d->id, formatSize(f), x, insertAt);
        }
        case KFL_TIME64:
        case KFL_UTC32:
        case KFL_UTC64:
        case KFL_LOCAL64:
            if (tree) return addTime(d, &in.node->data(), 0, insertAt);
            if (in.json->type() == sjson::Value::Type::String)
                return addTime(d, &in.json->getStr(), 0, insertAt);
            // A JSON value that is not text is taken as already being in the target format and
            // written unconverted; one that is no integer becomes 0.
            return addTime(d, nullptr, integerOrZero(*in.json), insertAt);
        // addValue has dealt with KFL_D0 before this point, and the other two have no payload.
        case KFL_D0:
        case KFL_NONE:
        case KFL_FORMAT_UNSET:
            return 0;
        default:
            break;
    }
    if (isIntDifferential(f) && d->reference) {
        long long v;
        const PathDescriptor* ref = d->reference.get();
        // The time is read in the reference's format, not in that of the chunk, so that both sides
        // of the difference use the same unit.
        if (isTimeFormat(ref->format)) {
            uint64_t t = 0;
            std::string text = tree ? in.node->data() : toString(*in.json);
            if (!iso8601TimeConversion(text, ref->format, t)) {
                KBEM_LOG(LOG_LEVEL_ERROR,
                         "KflEncoder::BKflBuilder: Time of chunk (%i) out of range: %s",
                         int(d->id), text.c_str());
                return 0;
            }
            v = static_cast<long long>(t);
        } else {
            v = tree ? in.node->get_value<int>(0)
                     : static_cast<long long>(integerOrZero(*in.json));
        }
        // The chunk gets only the low one or two bytes of the result: -3 in KFL_DINT8 is written
        // as FD.
        if (auto state = mState.lock()) v = state->getIntDifferential(d, v);
        return addValueChunk(d->id, formatSize(f), static_cast<uint64_t>(v), insertAt);
    }
    // Differential formats without a reference arrive here too and are written as plain integers.
    if (isIntegerFormat(f) || isIntDifferential(f)) return addInteger(d, number(), in.nil, insertAt);
    return 0;
}

uint32_t BKflBuilder::addInteger(const PathDescriptor* d, double x, bool nil, uint32_t insertAt) {
    if (!nil && d->encodeModifier.valid) x = d->encodeModifier.eval(x);
    // Adding half away from zero makes the later truncating cast round to the nearest integer: 2.5
    // becomes 3, 2.4 becomes 2 and -2.5 becomes -3. The modifier has to run before this, or its
    // fraction would be lost.
    double r = x >= 0 ? x + 0.5 : x - 0.5;
    // NaN, infinities and numbers beyond 64 bits have no integer to write: the value is
    // refused like an oversized chunk rather than written as some arbitrary number.
    if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) {
        KBEM_LOG(LOG_LEVEL_ERROR,
                 "KflEncoder::BKflBuilder: Value of chunk (%i) has no integer form: %g",
                 int(d->id), x);
        return 0;
    }
    return addValueChunk(d->id, formatSize(d->format),
                         static_cast<uint64_t>(static_cast<int64_t>(r)), insertAt);
}

// A null text means that number already holds the value to write. Otherwise the text decides, and
// a time the format cannot hold writes no chunk.
uint32_t BKflBuilder::addTime(const PathDescriptor* d, const std::string* text, uint64_t number,
                              uint32_t insertAt) {
    uint64_t v = number;
    if (text && !iso8601TimeConversion(*text, d->format, v)) {
        KBEM_LOG(LOG_LEVEL_ERROR, "KflEncoder::BKflBuilder: Time of chunk (%i) out of range: %s",
                 int(d->id), text->c_str());
        return 0;
    }
    return addValueChunk(d->id, formatSize(d->format), v, insertAt);
}

bool BKflBuilder::writeBaseValue(const PathDescriptor* base, const pt::ptree& node) {
    auto state = mState.lock();
    // The same false covers a missing base, a state that is gone and, at the end, formats without
    // a base such as KFL_BOOL. addValue answers it with an empty chunk.
    if (!base || !state) return false;
    KflFormat f = base->format;
    if (f == KFL_UTF8) return state->writeUtf8BaseValue(base->id, node.data());
    if (f == KFL_FLOAT32 || f == KFL_FLOAT64)
        return state->writeFloatBaseValue(base->id, node.get_value<double>(0.0));
    if (isIntegerFormat(f) || isTimeFormat(f))
        return state->writeIntBaseValue(base->id, node.get_value<int>(0));
    return false;
}

bool BKflBuilder::writeBaseValue(const PathDescriptor* base, const sjson::Value& value) {
    auto state = mState.lock();
    if (!base || !state) return false;
    KflFormat f = base->format;
    if (f == KFL_UTF8) return state->writeUtf8BaseValue(base->id, toString(value));
    if (f == KFL_FLOAT32 || f == KFL_FLOAT64)
        return state->writeFloatBaseValue(base->id, toDouble(value));
    if (isIntegerFormat(f) || isTimeFormat(f))
        return state->writeIntBaseValue(base->id, static_cast<long long>(integerOrZero(value)));
    return false;
}

uint64_t BKflBuilder::iso8601TimeConversion(const std::string& text, KflFormat format) {
    uint64_t result = 0;
    // bound: calls the other overload once
    return iso8601TimeConversion(text, format, result) ? result : 0;
}

// Cuts the text apart from the back: "2024-05-06T07:08:09.5+02:00" yields the zone "+02:00", then
// 500 ms, and leaves "20240506T070809" for Boost. False means only that the format cannot hold the
// time; text too short to be a time gives true with 0.
bool BKflBuilder::iso8601TimeConversion(const std::string& text, KflFormat format,
                                        uint64_t& result) {
    result = 0;
    std::string zone = "+00:00";
    std::string dateTime = text;
    size_t plus = text.find('+');
    if (plus != std::string::npos) {
        zone = text.substr(plus);
        dateTime = text.substr(0, plus);
    } else if (text.size() > 19) {
        // The first 19 characters hold date and time, whose own hyphens must not be taken for the
        // sign of a zone.
        size_t minus = text.find('-', 19);
        if (minus != std::string::npos) {
            zone = text.substr(minus);
            dateTime = text.substr(0, minus);
        }
    }
    long long ms = 0;
    size_t dot = dateTime.find('.');
    if (dot != std::string::npos) {
        std::string fraction = dateTime.substr(dot + 1);
        long long f = 0;
        try {
            f = boost::lexical_cast<long long>(fraction);
        } catch (const boost::bad_lexical_cast&) {
            f = 0;
        }
        // Scales by the number of digits: ".5" is 500 ms, ".05" is 50 ms and ".123" is 123 ms.
        ms = fraction.size() == 1 ? f * 100 : fraction.size() == 2 ? f * 10 : f;
        dateTime.erase(dot);
    }
    // Reported as success with 0, which lets the empty substitute for nil be written as a zero
    // time.
    if (dateTime.size() < 19) return true;
    std::string basic;
    // bound: one step per byte of the time text, which the caller's value is
    for (char c : dateTime)
        if (c != '-' && c != ':' && c != '/') basic += c;
    boost::posix_time::ptime t = boost::posix_time::from_iso_string(basic);
    // A special value has no count of seconds. The exception is not caught in addTime or
    // addConverted and reaches their caller.
    if (t.is_special()) throw std::out_of_range("KflEncoder::BKflBuilder: not a date-time");
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // 64-bit seconds: the formats reach beyond 2038.
    long long seconds = (t - epoch).total_seconds();
    switch (format) {
        case KFL_UTC32:
            // Unsigned 32-bit seconds; a time before 1970 or past the top of the range is refused,
            // and the fraction is not used.
            if (seconds < 0 || seconds > 0xFFFFFFFFll) return false;
            result = static_cast<uint64_t>(seconds);
            return true;
        case KFL_UTC64:
            if (seconds < 0) return false;
            // Microseconds since 1970: 1 s and 500 ms give 1500000.
            result = static_cast<uint64_t>(seconds * 1000000 + ms * 1000);
            return true;
        case KFL_TIME64:
        case KFL_LOCAL64: {
            std::vector<std::string> pieces;
            size_t start = 0;
            // bound: one step per byte of the zone text
            while (start <= zone.size()) {
                size_t colon = zone.find(':', start);
                std::string piece = zone.substr(
                    start, colon == std::string::npos ? std::string::npos : colon - start);
                if (!piece.empty()) pieces.push_back(piece);
                start = colon == std::string::npos ? zone.size() + 1 : colon + 1;
            }
            // A zone without exactly one hour and one minute part, such as "+0200", leaves the
            // result at 0 and still counts as success.
            if (pieces.size() != 2) return true;
            int hours = boost::lexical_cast<int>(pieces[0]);
            int minutes = boost::lexical_cast<int>(pieces[1]);
            // Hours and minutes are checked separately, so a bad one becomes 0 and the other is
            // kept.
            if (hours < -12 || hours > 14) hours = 0;
            if (minutes < 0 || minutes > 59) minutes = 0;
            if (format == KFL_TIME64) {
                if (seconds < 0 || seconds > 0xFFFFFFFFll) return false;
                // Hours fill the top 16 bits, minutes the next 16 and seconds the low 32. The cast
                // to uint16_t keeps the sign of negative hours within their field: -5 becomes
                // FFFB.
                result = (uint64_t(uint16_t(int16_t(hours))) << 48) |
                         (uint64_t(uint16_t(int16_t(minutes))) << 32) |
                         (uint64_t(seconds) & 0xFFFFFFFFull);
            } else {
                if (seconds < 0) return false;
                // The zone in quarter hours, with the minutes following the sign of the hours:
                // "+05:30" is 22 and "-05:30" is -20 - 2 = -22.
                int quarters = hours < 0 ? hours * 4 - minutes / 15 : hours * 4 + minutes / 15;
                uint64_t millis = uint64_t(seconds) * 1000 + uint64_t(ms);
                // The quarters take the top byte, -22 being EA, and the milliseconds are masked to
                // the 56 bits below so that they cannot spill into it.
                result = (uint64_t(uint8_t(int8_t(quarters))) << 56) |
                         (millis & 0x00FFFFFFFFFFFFFFull);
            }
            return true;
        }
        default:
            return true;
    }
}

}  // namespace BKFL
