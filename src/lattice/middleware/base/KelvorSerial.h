#pragma once

#include <cstddef>
#include <cstdint>

namespace lattice {

// A device serial number of up to 16 digits and capital letters, packed as 6-bit codes (four
// codes to three bytes) into exactly 12 bytes. All zero is the unset serial.
class KelvorSerial {
public:
    static constexpr std::size_t kSize = 12;
    static constexpr std::size_t kMaxLength = 16;
    // Room a caller's buffer needs for the decoded text and its terminating zero.
    static constexpr std::size_t kTextSize = kMaxLength + 1;

    KelvorSerial();
    explicit KelvorSerial(const char* text);
    KelvorSerial& operator=(const char* text);

    // Clears the serial, then packs the text when it passes the text test.
    void reset(const char* text);

    bool isValid() const;
    static bool isValid(const char* text);

    // Decodes into out, which holds at least kTextSize characters.
    void getSerial(char* out) const;

    const std::uint8_t* getData() const { return mData; }
    std::uint8_t* getData() { return mData; }

    // Raw codecs on caller buffers of kSize bytes and kTextSize characters; pack does not
    // validate (it reads at most kMaxLength characters).
    static void pack(const char* text, std::uint8_t* out);
    static void unpack(const std::uint8_t* in, char* out);
    static void invalidate(std::uint8_t* out);

    // An invalid serial equals nothing, not even itself.
    bool operator==(const KelvorSerial& other) const;
    bool operator!=(const KelvorSerial& other) const { return !(*this == other); }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

    // The serial of the local middleware instance.
    static const KelvorSerial& ownSerial();
    // Set when the middleware is brought up, cleared when it is taken down.
    static void setOwnSerial(const char* text);

private:
    std::uint8_t mData[kSize];
};

static_assert(sizeof(KelvorSerial) == KelvorSerial::kSize);

}  // namespace lattice
