#include "lattice/client/Base64.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <b64/cencode.h>
}

namespace ltclient {

namespace {
// Bytes handed to the encoder at a time.
constexpr std::size_t kChunkSize = 512;
}  // namespace

std::string encodeBase64(const std::uint8_t* data, std::size_t length) {
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    base64_encodestate state;
    base64_init_encodestate(&state);
    // The library breaks lines every 72 characters and ends with a newline: both are dropped.
    std::vector<char> out(2 * kChunkSize + 8);
    const auto append = [&text, &out](int count) {
        std::copy_if(out.begin(), out.begin() + count, std::back_inserter(text),
                     [](char c) { return c != '\n' && c != '\r'; });
    };
    for (std::size_t done = 0; done < length; done += kChunkSize) {
        const std::size_t chunk = std::min(kChunkSize, length - done);
        append(base64_encode_block(reinterpret_cast<const char*>(data + done),
                                   static_cast<int>(chunk), out.data(), &state));
    }
    append(base64_encode_blockend(out.data(), &state));
    return text;
}

}  // namespace ltclient
