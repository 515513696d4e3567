/*
 * Converts serials between text and packed 6-bit codes, and validates and compares them. Text is
 * checked before it is packed into an object, while packed bytes are checked by decoding them and
 * applying the same text test. One file-level object holds the local instance's serial and stays
 * unset until setOwnSerial() is given valid text.
 */
#include "lattice/middleware/base/KelvorSerial.h"

#include <cstring>

namespace lattice {

namespace {

// Maps '0' to 1, '9' to 10, 'A' to 18 and 'Z' to 43. All fit in six bits, and 0 stays free to mark
// the end of the text.
constexpr unsigned kCodeOffset = 47;  // ASCII value minus code

bool isSerialCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

KelvorSerial sOwnSerial;

}  // namespace

KelvorSerial::KelvorSerial() { invalidate(mData); }

KelvorSerial::KelvorSerial(const char* text) { reset(text); }

KelvorSerial& KelvorSerial::operator=(const char* text) {
    reset(text);
    return *this;
}

void KelvorSerial::reset(const char* text) {
    // Clearing first means rejected text leaves the serial unset instead of keeping the old one.
    invalidate(mData);
    if (isValid(text)) {
        pack(text, mData);
    }
}

bool KelvorSerial::isValid() const {
    // The low six bits of byte 0 are the first code, which is at least 1 in a valid serial.
    if (mData[0] == 0) {
        return false;
    }
    char text[kTextSize];
    unpack(mData, text);
    // Raw bytes can hold codes outside the alphabet, such as 11, which decodes to ':'.
    return isValid(text);
}

bool KelvorSerial::isValid(const char* text) {
    if (text == nullptr) {
        return false;
    }
    std::size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        // A seventeenth character fails here, before anything beyond it is read.
        if (length == kMaxLength || !isSerialCharacter(text[length])) {
            return false;
        }
    }
    return length > 0;
}

void KelvorSerial::getSerial(char* out) const { unpack(mData, out); }

void KelvorSerial::pack(const char* text, std::uint8_t* out) {
    std::uint8_t codes[kMaxLength] = {};
    for (std::size_t i = 0; text != nullptr && i < kMaxLength && text[i] != '\0'; ++i) {
        codes[i] =
            static_cast<std::uint8_t>(static_cast<unsigned char>(text[i]) - kCodeOffset) & 0x3F;
    }
    for (std::size_t group = 0; group < kMaxLength / 4; ++group) {
        const std::uint8_t* c = codes + group * 4;
        // The first character takes the lowest bits: "A1" has codes 18 and 2, so the word is 18 +
        // 2 * 64 = 146 and the bytes are 0x92, 0, 0.
        const std::uint32_t word =
            c[0] | c[1] << 6 | c[2] << 12 | static_cast<std::uint32_t>(c[3]) << 18;
        out[group * 3] = static_cast<std::uint8_t>(word);
        out[group * 3 + 1] = static_cast<std::uint8_t>(word >> 8);
        out[group * 3 + 2] = static_cast<std::uint8_t>(word >> 16);
    }
}

void KelvorSerial::unpack(const std::uint8_t* in, char* out) {
    for (std::size_t group = 0; group < kMaxLength / 4; ++group) {
        const std::uint32_t word = in[group * 3] | in[group * 3 + 1] << 8 |
                                   static_cast<std::uint32_t>(in[group * 3 + 2]) << 16;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned code = (word >> (6 * i)) & 0x3F;
            out[group * 4 + i] = code == 0 ? '\0' : static_cast<char>(code + kCodeOffset);
        }
    }
    // A serial of 16 characters has no zero code to end it.
    out[kMaxLength] = '\0';
}

void KelvorSerial::invalidate(std::uint8_t* out) { std::memset(out, 0, kSize); }

bool KelvorSerial::operator==(const KelvorSerial& other) const {
    // Testing this side is enough, since equal bytes make the other side equally valid.
    return isValid() && std::memcmp(mData, other.mData, kSize) == 0;
}

bool KelvorSerial::operator==(const char* text) const {
    if (!isValid(text)) {
        return false;
    }
    std::uint8_t packed[kSize] = {};
    pack(text, packed);
    return std::memcmp(mData, packed, kSize) == 0;
}

const KelvorSerial& KelvorSerial::ownSerial() { return sOwnSerial; }

void KelvorSerial::setOwnSerial(const char* text) { sOwnSerial.reset(text); }

}  // namespace lattice
