#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/scoped_array.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Whole-file reading and writing, checksums and path helpers.
namespace Util {

extern const char* const kFileUriPrefix;  // "file://"

// Reads the whole file into a new array that the caller frees with delete[]. False when the
// file cannot be opened, is a directory or has 4 GiB or more (outputs untouched), or when
// the read falls short (the array is still handed over).
bool readFileToBuffer(const char* path, std::uint8_t** data, std::size_t* length);
bool readFileToBuffer(const boost::filesystem::path& path, std::uint8_t** data,
                      std::size_t* length);

// False with length 0 (and the buffer emptied) when the file cannot be opened or read.
bool readFileToBuffer(const std::string& path, boost::scoped_array<std::uint8_t>& data,
                      std::size_t& length);
bool readFileToBuffer(const boost::filesystem::path& path, boost::scoped_array<std::uint8_t>& data,
                      std::size_t& length);
// False when the file cannot be opened (vector untouched) or read (vector emptied).
bool readFileToBuffer(const boost::filesystem::path& path, std::vector<std::uint8_t>& data);

// Replaces the file with the bytes. The bytes go to a temporary file beside it first, so a
// crash never leaves half a file. False when anything fails, closing included.
bool writeFileFromBuffer(const char* path, const std::uint8_t* data, std::size_t length);
bool writeFileFromBuffer(const boost::filesystem::path& path, const std::uint8_t* data,
                         std::size_t length);

// SHA-256 as 64 upper-case hexadecimal digits; devices compare it byte for byte.
std::string calcChecksum(const std::uint8_t* data, std::size_t length);

// "file://" and the path with its slashes cleaned (see deSlash).
std::string toUri(std::string path);

// Backslashes become slashes and "/./" becomes "/", each replacement in one left-to-right
// pass: runs of three, then two, then single backslashes.
template <typename String>
void deSlash(String& text) {
    using Char = typename String::value_type;
    const auto replaceAll = [&text](const String& from, const String& to) {
        String result;
        typename String::size_type start = 0;
        for (auto at = text.find(from); at != String::npos; at = text.find(from, start)) {
            result.append(text, start, at - start);
            result += to;
            start = at + from.size();
        }
        result.append(text, start, String::npos);
        text.swap(result);
    };
    const Char backslash = static_cast<Char>('\\');
    const String slash(1, static_cast<Char>('/'));
    replaceAll(String(3, backslash), slash);
    replaceAll(String(2, backslash), slash);
    replaceAll(String(1, backslash), slash);
    const Char dotted[] = {static_cast<Char>('/'), static_cast<Char>('.'), static_cast<Char>('/')};
    replaceAll(String(dotted, 3), slash);
}

// The path from the directory `from` to `to`, both taken against the current directory.
boost::filesystem::path make_relative(boost::filesystem::path from, boost::filesystem::path to);

std::string pathToUtf8(const boost::filesystem::path& path);

// Splits XML text, without parsing it, into the content of the elements `name` (into
// `inside`, after one open tag) and the rest of the document with those elements emptied.
void streamNodeSlice(const std::string& name, std::istream& in, std::stringstream& outside,
                     std::stringstream& inside, bool stopAfterFirst);

}  // namespace Util
