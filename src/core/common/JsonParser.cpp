#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/common/Json.h"
#include "core/common/JsonScalars.h"

namespace ltjson {

namespace {

constexpr int kMaxDepth = 200;

// Bytes a string may hold without a closer look: not the quote, the backslash or a control byte.
struct PlainTable {
    bool plain[256];
    PlainTable() {
        for (int c = 0; c < 256; ++c) {
            plain[c] = c >= 0x20 && c != '"' && c != '\\';
        }
    }
};
const PlainTable kPlainTable;

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool isHexDigit(char ch) {
    return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hexValue(char ch) {
    if (ch <= '9') return ch - '0';
    if (ch <= 'F') return ch - 'A' + 10;
    return ch - 'a' + 10;
}

// "'x' (120)" for printable bytes, "(-61)" otherwise; the code is the byte as signed.
std::string describe(char ch) {
    const int code = static_cast<signed char>(ch);
    char buf[16];
    if (code >= 32 && code <= 127) {
        std::snprintf(buf, sizeof buf, "'%c' (%d)", ch, code);
    } else {
        std::snprintf(buf, sizeof buf, "(%d)", code);
    }
    return buf;
}

void appendUtf8(long code, std::string& out) {
    if (code < 0) return;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        char buf[2] = {static_cast<char>((code >> 6) | 0xC0),
                       static_cast<char>((code & 0x3F) | 0x80)};
        out.append(buf, 2);
    } else if (code < 0x10000) {
        char buf[3] = {static_cast<char>((code >> 12) | 0xE0),
                       static_cast<char>(((code >> 6) & 0x3F) | 0x80),
                       static_cast<char>((code & 0x3F) | 0x80)};
        out.append(buf, 3);
    } else {
        char buf[4] = {static_cast<char>((code >> 18) | 0xF0),
                       static_cast<char>(((code >> 12) & 0x3F) | 0x80),
                       static_cast<char>(((code >> 6) & 0x3F) | 0x80),
                       static_cast<char>((code & 0x3F) | 0x80)};
        out.append(buf, 4);
    }
}

bool inRange(long x, long lower, long upper) { return x >= lower && x <= upper; }

// Out-of-range texts take the C library's answer (infinity, zero or a denormal), in the C
// locale so that a process locale with a decimal comma changes nothing.
double strtodC(const char* begin, const char* end) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(begin, end);
    return cLocale ? strtod_l(text.c_str(), nullptr, cLocale) : std::strtod(text.c_str(), nullptr);
}

// The state of one parse. It stops at the first failure, whose message goes to err.
// Keys of an object read so far beyond which a repeat is found through an index.
constexpr size_t kScannedKeys = 16;

// Where each key of a large object stands: its member's slot and, while its value is a scalar
// still to be built, that value's record.
class KeyIndex {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    struct Slot {
        size_t member;
        size_t scalar;
    };

    bool empty() const { return mSlots.empty(); }

    // Takes in the members [base, end) read so far and the records of their scalar values.
    void fill(const Json::object& members, size_t base, size_t end,
              const std::vector<PendingScalar>& scalars, size_t scalarBase) {
        mSlots.reserve(2 * (end - base));
        for (size_t m = base; m < end; ++m) mSlots.emplace(members[m].first, Slot{m, kNone});
        for (size_t k = scalarBase; k < scalars.size(); ++k) {
            if (scalars[k].kind != PendingScalar::kDropped) {
                mSlots[members[scalars[k].index].first].scalar = k;
            }
        }
    }

    // The key's slot; a key not seen before takes the member slot `next`.
    Slot& find(const std::string& key, size_t next) {
        return mSlots.try_emplace(key, Slot{next, kNone}).first->second;
    }

private:
    std::unordered_map<std::string, Slot> mSlots;
};

struct JsonParser {
    const char* const data;
    const size_t size;
    size_t i;
    std::string& err;
    bool failed;

    Json fail(std::string&& message) {
        if (!failed) err = std::move(message);
        failed = true;
        return Json();
    }

    // The byte at pos, or NUL at the end, as the number grammar looks one byte ahead.
    char at(size_t pos) const { return pos < size ? data[pos] : '\0'; }

    void consumeWhitespace() {
        while (i < size) {
            const char ch = data[i];
            if (ch != ' ' && ch != '\r' && ch != '\n' && ch != '\t') break;
            ++i;
        }
    }

    char getNextToken() {
        consumeWhitespace();
        if (i == size) {
            fail("unexpected end of input");
            return '\0';
        }
        return data[i++];
    }

    void appendPending(long& pending, std::string& out) {
        if (pending >= 0) {
            appendUtf8(pending, out);
            pending = -1;
        }
    }

    // End of the run of plain bytes from pos, eight bytes at a time while they last.
    size_t plainRunEnd(size_t pos) const {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        while (pos + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, data + pos, 8);
            const uint64_t quote = word ^ (kOnes * '"');
            const uint64_t backslash = word ^ (kOnes * '\\');
            // The lowest flagged byte is exact; little-endian puts it first.
            const uint64_t flags =
                (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                 ((word - kOnes * 0x20) & ~word)) &
                kHigh;
            if (flags) return pos + (static_cast<size_t>(__builtin_ctzll(flags)) >> 3);
            pos += 8;
        }
#endif
        while (pos < size && kPlainTable.plain[static_cast<unsigned char>(data[pos])]) ++pos;
        return pos;
    }

    std::string parseString() {
        // Most strings hold no escape.
        const size_t plainEnd = plainRunEnd(i);
        if (plainEnd < size && data[plainEnd] == '"') {
            std::string out(data + i, plainEnd - i);
            i = plainEnd + 1;
            return out;
        }

        std::string out;
        long pending = -1;
        while (true) {
            if (i == size) {
                fail("unexpected end of input in string");
                return out;
            }
            const size_t run = plainRunEnd(i);
            if (run > i) {
                appendPending(pending, out);
                out.append(data + i, run - i);
                i = run;
                continue;
            }

            char ch = data[i++];
            if (ch == '"') {
                appendPending(pending, out);
                return out;
            }
            if (ch != '\\') {
                fail("unescaped " + describe(ch) + " in string");
                return out;
            }

            if (i == size) {
                fail("unexpected end of input in string");
                return out;
            }
            ch = data[i++];
            if (ch == 'u') {
                const size_t count = std::min<size_t>(4, size - i);
                const char* hex = data + i;
                i += count;
                bool valid = count == 4;
                for (size_t k = 0; valid && k < 4; ++k) valid = isHexDigit(hex[k]);
                if (!valid) {
                    fail("bad \\u escape: " + std::string(hex, count));
                    return out;
                }
                const long code = (hexValue(hex[0]) << 12) | (hexValue(hex[1]) << 8) |
                                  (hexValue(hex[2]) << 4) | hexValue(hex[3]);
                if (inRange(pending, 0xD800, 0xDBFF) && inRange(code, 0xDC00, 0xDFFF)) {
                    appendUtf8((((pending - 0xD800) << 10) | (code - 0xDC00)) + 0x10000, out);
                    pending = -1;
                } else {
                    appendUtf8(pending, out);
                    pending = code;
                }
                continue;
            }

            appendPending(pending, out);
            switch (ch) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case '"':
                case '\\':
                case '/':
                    out.push_back(ch);
                    break;
                default:
                    fail("invalid escape character " + describe(ch));
                    return out;
            }
        }
    }

    // Reads a number into scalar (kind and value); false on failure.
    bool parseNumber(PendingScalar& scalar) {
        const size_t start = i;
        const bool negative = data[i] == '-';
        if (negative) ++i;

        uint64_t magnitude = 0;
        if (at(i) == '0') {
            ++i;
            if (isDigit(at(i))) {
                fail("leading 0s not permitted in numbers");
                return false;
            }
        } else if (at(i) >= '1' && at(i) <= '9') {
            const size_t digits = i;
            while (i < size && isDigit(data[i])) ++i;
            // Nineteen digits always fit; longer texts saturate.
            if (i - digits <= 19) {
                for (size_t k = digits; k < i; ++k) {
                    magnitude = magnitude * 10 + static_cast<unsigned>(data[k] - '0');
                }
            } else {
                constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
                for (size_t k = digits; k < i && magnitude != kMax; ++k) {
                    const unsigned digit = static_cast<unsigned>(data[k] - '0');
                    magnitude = magnitude > (kMax - digit) / 10 ? kMax : magnitude * 10 + digit;
                }
            }
        } else {
            fail("invalid " + describe(at(i)) + " in number");
            return false;
        }

        const char next = at(i);
        if (next != '.' && next != 'e' && next != 'E') {
            constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();
            if (!negative && magnitude > kSignedMax) {
                scalar.kind = PendingScalar::kUInt;
                scalar.number.u = magnitude;
            } else {
                // A negative number saturates at the lowest signed value; -0 is the signed 0.
                scalar.kind = PendingScalar::kInt;
                if (!negative) {
                    scalar.number.i = static_cast<int64_t>(magnitude);
                } else if (magnitude > kSignedMax) {
                    scalar.number.i = std::numeric_limits<int64_t>::min();
                } else {
                    scalar.number.i = -static_cast<int64_t>(magnitude);
                }
            }
            return true;
        }

        if (next == '.') {
            ++i;
            if (!isDigit(at(i))) {
                fail("at least one digit required in fractional part");
                return false;
            }
            while (isDigit(at(i))) ++i;
        }
        if (at(i) == 'e' || at(i) == 'E') {
            ++i;
            if (at(i) == '+' || at(i) == '-') ++i;
            if (!isDigit(at(i))) {
                fail("at least one digit required in exponent");
                return false;
            }
            while (isDigit(at(i))) ++i;
        }

        double value = 0;
        const auto res = std::from_chars(data + start, data + i, value);
        if (res.ec != std::errc()) value = strtodC(data + start, data + i);
        scalar.kind = PendingScalar::kDouble;
        scalar.number.d = value;
        return true;
    }

    Json expect(const char* literal, size_t length, Json value) {
        --i;
        if (size - i >= length && std::memcmp(data + i, literal, length) == 0) {
            i += length;
            return value;
        }
        return fail("parse error: expected " + std::string(literal, length) + ", got " +
                    std::string(data + i, std::min(length, size - i)));
    }

    // Children of the open containers. Numbers and strings among them are first only
    // recorded (with their slot), then built together when their container closes; their
    // slot holds an empty handle meanwhile. Each container takes its own items off the top
    // when it closes, so its vector is allocated once at its final size.
    Json::array& elementStack;
    Json::object& memberStack;
    std::vector<PendingScalar>& scalarStack;
    // Size hint of the compact text of the child parsed last, summed up by its container.
    size_t childHint = 0;

    // A child at depth whose slot in its container is index: numbers and strings are
    // recorded and give an empty handle.
    Json parseChild(int depth, size_t index) {
        if (depth > kMaxDepth) return fail("exceeded maximum nesting depth");
        const char ch = getNextToken();
        if (failed) return Json();
        if (ch == '"' || ch == '-' || isDigit(ch)) {
            scalarStack.emplace_back();
            PendingScalar& scalar = scalarStack.back();
            scalar.index = index;
            if (ch == '"') {
                scalar.kind = PendingScalar::kString;
                scalar.text = parseString();
                childHint = scalar.text.size() + 2;
            } else {
                --i;
                const size_t start = i;
                parseNumber(scalar);
                childHint = scalar.kind == PendingScalar::kDouble ? 24 : i - start;
            }
            return emptyHandle();
        }
        return parseValue(ch, depth);
    }

    Json parseArray(int depth) {
        char ch = getNextToken();
        if (failed) return Json();
        if (ch == ']') {
            childHint = 2;
            return Json(Json::array());
        }
        --i;
        const size_t base = elementStack.size();
        const size_t scalarBase = scalarStack.size();
        size_t hint = 2;
        while (true) {
            Json value = parseChild(depth + 1, elementStack.size());
            if (failed) return Json();
            hint += childHint + 2;
            elementStack.push_back(std::move(value));
            ch = getNextToken();
            if (failed) return Json();
            if (ch == ']') break;
            if (ch != ',') return fail("expected ',' in list, got " + describe(ch));
            getNextToken();
            if (failed) return Json();
            --i;
        }
        buildScalars(scalarStack.data() + scalarBase, scalarStack.size() - scalarBase,
                     elementStack.data());
        scalarStack.erase(scalarStack.begin() + static_cast<std::ptrdiff_t>(scalarBase),
                          scalarStack.end());
        const auto first = elementStack.begin() + static_cast<std::ptrdiff_t>(base);
        Json::array items(std::make_move_iterator(first),
                          std::make_move_iterator(elementStack.end()));
        elementStack.erase(first, elementStack.end());
        childHint = hint;
        return makeArray(std::move(items), hint);
    }

    Json parseObject(int depth) {
        char ch = getNextToken();
        if (failed) return Json();
        if (ch == '}') {
            childHint = 2;
            return Json(Json::object());
        }
        const size_t base = memberStack.size();
        const size_t scalarBase = scalarStack.size();
        size_t hint = 2;
        // Small objects look a repeated key up by a scan; past a few keys an index keeps the
        // work linear in the text, however many members or repeats it holds.
        KeyIndex keys;
        size_t keysSeen = 0;
        while (true) {
            if (ch != '"') return fail("expected '\"' in object, got " + describe(ch));
            std::string key = parseString();
            if (failed) return Json();
            ch = getNextToken();
            if (failed) return Json();
            if (ch != ':') return fail("expected ':' in object, got " + describe(ch));

            // A repeated key keeps its first place and takes the last value.
            const size_t end = memberStack.size();
            size_t index = base;
            KeyIndex::Slot* slot = nullptr;
            if (++keysSeen <= kScannedKeys) {
                while (index < end && memberStack[index].first != key) ++index;
                if (index < end) {
                    for (size_t k = scalarBase; k < scalarStack.size(); ++k) {
                        if (scalarStack[k].index == index)
                            scalarStack[k].kind = PendingScalar::kDropped;
                    }
                }
            } else {
                if (keys.empty()) keys.fill(memberStack, base, end, scalarStack, scalarBase);
                slot = &keys.find(key, end);
                index = slot->member;
                if (slot->scalar != KeyIndex::kNone) {
                    scalarStack[slot->scalar].kind = PendingScalar::kDropped;
                }
            }
            const size_t scalarsBefore = scalarStack.size();
            Json value = parseChild(depth + 1, index);
            if (failed) return Json();
            // A scalar child leaves its record on the stack; a container takes its own off.
            if (slot) {
                slot->scalar = scalarStack.size() > scalarsBefore ? scalarsBefore : KeyIndex::kNone;
            }
            hint += key.size() + 6 + childHint;
            if (index < end) {
                memberStack[index].second = std::move(value);
            } else {
                memberStack.emplace_back(std::move(key), std::move(value));
            }

            ch = getNextToken();
            if (failed) return Json();
            if (ch == '}') break;
            if (ch != ',') return fail("expected ',' in object, got " + describe(ch));
            ch = getNextToken();
            if (failed) return Json();
        }
        buildScalars(scalarStack.data() + scalarBase, scalarStack.size() - scalarBase,
                     memberStack.data());
        scalarStack.erase(scalarStack.begin() + static_cast<std::ptrdiff_t>(scalarBase),
                          scalarStack.end());
        const auto first = memberStack.begin() + static_cast<std::ptrdiff_t>(base);
        Json::object members(std::make_move_iterator(first),
                             std::make_move_iterator(memberStack.end()));
        memberStack.erase(first, memberStack.end());
        childHint = hint;
        return makeObject(std::move(members), hint);
    }

    Json parseValue(char ch, int depth) {
        switch (ch) {
            case 't':
                childHint = 5;
                return expect("true", 4, Json(true));
            case 'f':
                childHint = 5;
                return expect("false", 5, Json(false));
            case 'n':
                childHint = 5;
                return expect("null", 4, Json());
            case '[':
                return parseArray(depth);
            case '{':
                return parseObject(depth);
            default:
                return fail("expected value, got " + describe(ch));
        }
    }

    // A value standing alone (the top level), built at once.
    Json parseJson(int depth) {
        if (depth > kMaxDepth) return fail("exceeded maximum nesting depth");
        const char ch = getNextToken();
        if (failed) return Json();
        if (ch == '"') {
            std::string text = parseString();
            if (failed) return Json();
            return Json(std::move(text));
        }
        if (ch == '-' || isDigit(ch)) {
            --i;
            PendingScalar scalar;
            if (!parseNumber(scalar)) return Json();
            switch (scalar.kind) {
                case PendingScalar::kUInt:
                    return Json(static_cast<unsigned long long>(scalar.number.u));
                case PendingScalar::kDouble:
                    return Json(scalar.number.d);
                default:
                    return Json(static_cast<long long>(scalar.number.i));
            }
        }
        return parseValue(ch, depth);
    }
};

// The scratch stacks of the parses on this thread, kept between parses so that their
// storage is not regrown every time.
class ScratchStacks {
public:
    ScratchStacks() : mStacks(stacks()) {}
    ~ScratchStacks() {
        release(mStacks.elements);
        release(mStacks.members);
        release(mStacks.scalars);
    }
    ScratchStacks(const ScratchStacks&) = delete;
    ScratchStacks& operator=(const ScratchStacks&) = delete;

    Json::array& elements() { return mStacks.elements; }
    Json::object& members() { return mStacks.members; }
    std::vector<PendingScalar>& scalars() { return mStacks.scalars; }

private:
    static constexpr size_t kKeptCapacity = 8192;

    struct Stacks {
        Json::array elements;
        Json::object members;
        std::vector<PendingScalar> scalars;
    };

    static Stacks& stacks() {
        thread_local Stacks s;
        return s;
    }

    // A failed parse leaves items behind; a huge document leaves a large capacity.
    template <typename Stack>
    static void release(Stack& stack) {
        if (stack.capacity() > kKeptCapacity) {
            Stack().swap(stack);
        } else {
            stack.clear();
        }
    }

    Stacks& mStacks;
};

}  // namespace

Json Json::parse(const std::string& in, std::string& err) {
    ScratchStacks scratch;
    JsonParser parser{in.data(),         in.size(),        0, err, false, scratch.elements(),
                      scratch.members(), scratch.scalars()};
    Json result = parser.parseJson(0);
    if (parser.failed) return Json();
    parser.consumeWhitespace();
    if (parser.i != in.size()) {
        return parser.fail("unexpected trailing " + describe(in[parser.i]));
    }
    return result;
}

std::vector<Json> Json::parse_multi(const std::string& in, std::string& err) {
    std::vector<Json> result;
    if (in.empty()) return result;
    ScratchStacks scratch;
    JsonParser parser{in.data(),         in.size(),        0, err, false, scratch.elements(),
                      scratch.members(), scratch.scalars()};
    do {
        result.push_back(parser.parseJson(0));
        if (parser.failed) break;
        parser.consumeWhitespace();
    } while (parser.i < in.size());
    return result;
}

}  // namespace ltjson
