#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reading files that another program writes or that a client names, without ever blocking on
// what stands in their place.
class RegularFile {
public:
    enum class Outcome {
        kRead,        // a regular file within the limit (read, or only checked)
        kMissing,     // nothing at the path
        kNotRegular,  // a directory, pipe, device or socket: never read
        kUnreadable,  // cannot be opened or read
        kTooLarge,    // holds more than the limit; not read
    };

    // Up to `limit` bytes from the start of the file. Empty when the path cannot be opened or
    // names anything but a regular file (a pipe or a device is never read, so a caller that
    // polls cannot stall), or when the file is empty.
    static std::string readHead(const std::string& path, std::size_t limit);

    // The whole file, when it is a regular file of at most `limit` bytes. The size is checked
    // before a byte is read, so a huge or sparse file costs nothing; a file that grows past
    // the limit while it is read is kTooLarge all the same. `bytes` is empty unless kRead.
    // `size`, when given, gets the size the file had when it was opened (0 when unknown).
    static Outcome read(const std::string& path, std::uint64_t limit,
                        std::vector<std::uint8_t>& bytes, std::uint64_t* size = nullptr);

    // Takes the bytes of a piece; false stops the read.
    using Sink = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

    // As read, with the file handed to `sink` in pieces as it is read, so that a large file
    // never lies whole in memory. What the sink was given counts only when kRead: a file that
    // grows past the limit meanwhile ends kTooLarge, a read that fails or a sink that answers
    // false kUnreadable.
    static Outcome readInto(const std::string& path, std::uint64_t limit, const Sink& sink,
                            std::uint64_t* size = nullptr);

    // What read would answer, without reading: for a caller that must refuse at once and
    // reads later on another thread.
    static Outcome check(const std::string& path, std::uint64_t limit,
                         std::uint64_t* size = nullptr);
};
