#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// Text conversions shared by the device drivers and resources.
namespace Util {

// Compact JSON, every leaf written as a string; no trailing newline. Throws std::runtime_error.
std::string toJsonString(const boost::property_tree::ptree& tree);
// An empty text gives an empty tree; malformed text throws std::runtime_error.
boost::property_tree::ptree jsonStringToTree(const std::string& text);
// Reads JSON into the target, one read at a time in the whole process.
void read_json_thread_safe(std::stringstream& source, boost::property_tree::ptree& target);

// "0x" and at least four lower-case digits.
std::string HexToString(std::uint32_t value);
// The whole text must be one hexadecimal number of 32 bits; throws boost::bad_lexical_cast.
std::uint32_t StringToHex(const std::string& text);
// Hexadecimal pieces separated by ",", "|" or ":" into bytes; -1 when they exceed the capacity.
int StringToHexBuffer(const std::string& text, std::uint8_t* buffer, std::uint32_t capacity);
// "01 ab ff".
std::string BufferToHexString(const std::uint8_t* data, std::uint32_t length);
// Packs hexadecimal digits two per byte; returns the number of bytes touched.
std::uint32_t asciiStringToHexBuffer(std::uint8_t* buffer, std::uint32_t capacity, const char* text,
                                     std::size_t textLength);
// Two upper-case digits per byte, no terminating zero; returns the number of characters written.
std::uint32_t hexBufferToAsciiString(char* out, std::uint32_t outCapacity, const std::uint8_t* data,
                                     std::size_t length);
// A decimal text (read as strtol does) written in lower-case hexadecimal.
std::string toHexString(const std::string& text);

// One wide character per byte, without any decoding.
std::wstring StringToWString(const std::string& text);
// printf-style formatting into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Backslash-u escapes become single bytes (the low 8 bits of the code).
std::string convertUnicodeEscapes(std::string& text);
// ASCII capitals to small letters; other bytes unchanged.
std::string tolower(const std::string& text);
// Removes a UTF-8 sequence cut off at the end; returns the number of bytes removed.
std::size_t trimIncompleteUTF8(std::string& text);
// ISO 8859-1 (with the three ISO 8859-15 letters at 0xBC-0xBE) to UTF-8.
std::string ConvertFromISO8859(std::string text);
// UTF-8 to ISO 8859-1 (with the three ISO 8859-15 letters); unrepresentable bytes are dropped.
std::string ConvertToISO8859(std::string text);

}  // namespace Util
