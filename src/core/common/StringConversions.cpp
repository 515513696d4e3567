/*
 * Converts between text and JSON trees, hexadecimal notation, wide strings and single-byte or
 * UTF-8 encodings. The functions share no data; the one thing they have in common at run time is
 * the mutex that lets a single JSON read run at a time. JSON input takes a fixed path: a scan for
 * nesting depth, then the lock, then the parser. Failures are reported differently by group: JSON
 * functions and `StringToHex` throw, while the buffer functions return counts and stop at the
 * given capacity.
 */
#include "core/common/StringConversions.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Util {

namespace {

// The property-tree reader recurses once per nesting level; deeper input from outside would
// overflow the stack.
constexpr std::size_t kMaxJsonDepth = 200;
// A formatter error is not cured by more room on this platform; don't grow without end.
constexpr int kMaxFormatErrors = 3;

// Counts open brackets without parsing. Brackets inside strings don't count, and an escaped quote
// doesn't end a string, so "[{" within quotes adds nothing. The 201st level throws. A closing
// bracket at depth zero is ignored, as judging the syntax is left to the parser.
void checkJsonDepth(const std::string& text, std::size_t from) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) {
                throw std::runtime_error("JSON nesting deeper than " +
                                         std::to_string(kMaxJsonDepth) + " levels");
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
}

// A function-local static is initialised on first use and thread-safely, so reads made during
// static initialisation find it ready.
std::mutex& jsonReadMutex() {
    static std::mutex mutex;
    return mutex;
}

// Only the low four bits count, so callers may pass a whole byte to get its second digit.
char hexDigit(unsigned value, bool upper) {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F];
}

// Expects a hexadecimal digit and doesn't check: '7' is 55 - 48 = 7, 'b' is 98 - 87 = 11 and 'B'
// is 66 - 55 = 11.
std::uint8_t nibbleOf(char c) {
    const int code = static_cast<unsigned char>(c);
    int value;
    if (code < 58) {
        value = code - 48;
    } else if (code > 96) {
        value = code - 87;
    } else {
        value = code - 55;
    }
    return static_cast<std::uint8_t>(value & 0x0F);
}

}  // namespace

std::string toJsonString(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    try {
        boost::property_tree::write_json(out, tree, false);
    } catch (const boost::property_tree::json_parser_error& e) {
        throw std::runtime_error(e.what());
    } catch (...) {
        throw std::runtime_error("toJsonString: Failed to convert");
    }
    std::string text = out.str();
    // `write_json` ends its output with a newline, which is not part of the promised text.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

boost::property_tree::ptree jsonStringToTree(const std::string& text) {
    boost::property_tree::ptree tree;
    if (text.empty()) {
        return tree;
    }
    std::stringstream source(text);
    read_json_thread_safe(source, tree);
    return tree;
}

void read_json_thread_safe(std::stringstream& source, boost::property_tree::ptree& target) {
    // Parsing starts at the current read position, so the depth scan does too. A stream that can't
    // tell its position gives -1, and the scan then covers everything.
    const std::streampos position = source.tellg();
    checkJsonDepth(source.str(), position < 0 ? 0 : static_cast<std::size_t>(position));

    std::lock_guard<std::mutex> lock(jsonReadMutex());
    try {
        boost::property_tree::read_json(source, target);
    } catch (const boost::property_tree::json_parser_error& e) {
        throw std::runtime_error(e.what());
    }
}

std::string HexToString(std::uint32_t value) {
    char text[16];
    // The width is a minimum: 0x1F gives "0x001f" and 0x12345 gives "0x12345". The longest result
    // has ten characters and fits.
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return text;
}

std::uint32_t StringToHex(const std::string& text) {
    std::istringstream in(text);
    // The classic locale and the disabled whitespace skipping keep the result independent of
    // global settings and make a leading blank an error.
    in.imbue(std::locale::classic());
    in.unsetf(std::ios::skipws);
    std::uint32_t value = 0;
    in >> std::hex >> value;
    // `fail` has to be asked first, because peeking at the end of the text may itself set the fail
    // bit. The peek rejects trailing characters, as in "12G".
    if (in.fail() || in.peek() != std::istringstream::traits_type::eof()) {
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint32_t));
    }
    return value;
}

int StringToHexBuffer(const std::string& text, std::uint8_t* buffer, std::uint32_t capacity) {
    std::uint32_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",|:", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Empty pieces are skipped: "01,,ab" gives two bytes, and an empty text gives 0. A piece
        // is converted before the capacity is tested, so a malformed one throws even when the
        // buffer is full.
        if (end > start) {
            const std::uint32_t value = StringToHex(text.substr(start, end - start));
            if (count >= capacity) {
                return -1;
            }
            buffer[count++] = static_cast<std::uint8_t>(value);
        }
        start = end + 1;
    }
    return static_cast<int>(count);
}

std::string BufferToHexString(const std::uint8_t* data, std::uint32_t length) {
    std::string text;
    // Must precede the reservation: the unsigned 0 * 3 - 1 would wrap to a huge size. Three bytes
    // need 3 * 3 - 1 = 8 characters.
    if (length == 0) {
        return text;
    }
    text.reserve(length * 3u - 1u);
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += hexDigit(data[i] >> 4, false);
        text += hexDigit(data[i], false);
    }
    return text;
}

std::uint32_t asciiStringToHexBuffer(std::uint8_t* buffer, std::uint32_t capacity, const char* text,
                                     std::size_t textLength) {
    if (textLength == 0 || capacity == 0) {
        return 0;
    }
    std::size_t taken = 0;
    for (; taken < textLength && taken / 2 < capacity; ++taken) {
        const std::uint8_t nibble = nibbleOf(text[taken]);
        std::uint8_t& byte = buffer[taken / 2];
        // The first digit of a pair overwrites the byte and the second is merged in, so the buffer
        // needs no clearing. With an odd count the last low half is zero: "ABC" becomes AB C0 and
        // the result is 2.
        if (taken % 2 == 0) {
            byte = static_cast<std::uint8_t>(nibble << 4);
        } else {
            byte = static_cast<std::uint8_t>(byte | nibble);
        }
    }
    return static_cast<std::uint32_t>((taken + 1) / 2);
}

std::uint32_t hexBufferToAsciiString(char* out, std::uint32_t outCapacity, const std::uint8_t* data,
                                     std::size_t length) {
    // Rounded down to an even number so that no byte is written by half: a capacity of 5 allows 4
    // characters, that is two bytes.
    const std::uint32_t limit = outCapacity & ~1u;
    std::uint32_t written = 0;
    for (std::size_t i = 0; i < length && written < limit; ++i) {
        out[written++] = hexDigit(data[i] >> 4, true);
        out[written++] = hexDigit(data[i], true);
    }
    return written;
}

std::string toHexString(const std::string& text) {
    // Text that doesn't begin with a number reads as 0 and gives "0"; "255" gives "ff".
    const long value = std::strtol(text.c_str(), nullptr, 10);
    char out[32];
    std::snprintf(out, sizeof out, "%lx", static_cast<unsigned long>(value));
    return out;
}

std::wstring StringToWString(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide += static_cast<wchar_t>(static_cast<signed char>(c));
    }
    return wide;
}

std::string Format(const char* format, ...) {
    if (format == nullptr) {
        return {};
    }
    std::size_t room = 100;
    int errors = 0;
    for (;;) {
        std::string text(room, '\0');
        va_list args;
        // The argument list is used up by each formatting pass, so it is started anew every round.
        va_start(args, format);
        const int length = std::vsnprintf(text.data(), room, format, args);
        va_end(args);
        if (length < 0) {
            if (++errors > kMaxFormatErrors) {
                return {};
            }
            room *= 2;
        } else if (static_cast<std::size_t>(length) >= room) {
            // The returned length leaves out the terminating zero: 99 characters fit the first 100
            // bytes, while 100 need a second pass with 101.
            room = static_cast<std::size_t>(length) + 1;
        } else {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
    }
}

std::string convertUnicodeEscapes(std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Needs all six characters; a shorter escape at the end is copied as it stands.
        if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            const std::string digits = text.substr(i + 2, 4);
            const unsigned long code = std::strtoul(digits.c_str(), nullptr, 16);
            if (code != 0) {
                out += static_cast<char>(code & 0xFF);
            } else {
                out += digits;
            }
            i += 6;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string tolower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Walks back over at most four bytes to a lead byte and compares the length it announces with the
// bytes found. E2 82 announces three but has two, so both go; E2 82 AC is complete and stays.
std::size_t trimIncompleteUTF8(std::string& text) {
    if (text.empty() || static_cast<unsigned char>(text.back()) < 0x80) {
        return 0;
    }
    std::size_t count = 0;
    std::size_t announced = 0;
    while (count < 4 && count < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[text.size() - 1 - count]);
        ++count;
        if (byte >= 0xC0 && byte <= 0xDF) {
            announced = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            announced = 3;
        } else if (byte >= 0xF0 && byte <= 0xF7) {
            announced = 4;
        }
        if (announced != 0) {
            break;
        }
    }
    if (announced == 0 || announced == count) {
        return 0;
    }
    text.erase(text.size() - count);
    return count;
}

std::string ConvertFromISO8859(std::string text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0xBC:
                out += "\xC5\x92";
                break;
            case 0xBD:
                out += "\xC5\x93";
                break;
            case 0xBE:
                out += "\xC5\xB8";
                break;
            default:
                if (byte < 0x80) {
                    out += c;
                } else {
                    // Two-byte UTF-8: E9 becomes C0 | 3 = C3 and 80 | 29 = A9.
                    out += static_cast<char>(0xC0 | (byte >> 6));
                    out += static_cast<char>(0x80 | (byte & 0x3F));
                }
        }
    }
    return out;
}

std::string ConvertToISO8859(std::string text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        const unsigned char byte = static_cast<unsigned char>(text[i++]);
        if ((byte >= 0x20 && byte <= 0x7A) || (byte >= 0xA1 && byte <= 0xBF)) {
            out += static_cast<char>(byte);
        } else if (byte >= 0xC0 && byte <= 0xDF) {
            // A lead byte at the end pairs with the terminating zero, which also ends the text.
            const unsigned char next = i < text.size() ? static_cast<unsigned char>(text[i++]) : 0;
            // These three pairs must be tested before the general formula, which would turn C5 92
            // into 52, the letter R.
            if (byte == 0xC5 && next == 0x92) {
                out += '\xBC';
            } else if (byte == 0xC5 && next == 0x93) {
                out += '\xBD';
            } else if (byte == 0xC5 && next == 0xB8) {
                out += '\xBE';
            } else {
                // The low two bits of the lead byte and six of the next form the result: C3 A9
                // gives E9.
                out += static_cast<char>(((byte << 6) | (next & 0x3F)) & 0xFF);
            }
            if (next == 0) {
                break;
            }
        }
    }
    return out;
}

}  // namespace Util
