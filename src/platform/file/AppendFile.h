#pragma once

#include <cstdint>
#include <string>

// A file that text is appended to, each piece whole or not at all: a write that fails part way
// (a full disk, a size limit) takes back what it wrote, so that no torn piece stays.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens (creating it when missing) for appending; true when the file is open.
    bool open(const std::string& path);
    bool isOpen() const { return mFd >= 0; }
    void close();
    // False, the file as it was, when the file refused the text or is not open.
    bool append(const std::string& text);
    // Where the next write goes; UINT64_MAX when the file cannot tell.
    std::uint64_t position() const;

private:
    int mFd = -1;
};
