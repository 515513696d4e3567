/*
 * Opens a file and measures it by seeking to the end and back; the members are filled only if
 * opening, seeking and measuring all succeed.
 */
#include "core/common/Stream.h"

namespace Util {

Stream::Stream(const std::string& path) {
    auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!stream->is_open()) return;
    stream->seekg(0, std::ios::end);
    const std::streamoff size = stream->tellg();
    stream->seekg(0, std::ios::beg);
    if (size < 0 || !*stream) return;
    mSize = static_cast<std::uint64_t>(size);
    mStream = std::move(stream);
}

Stream::~Stream() {
    if (mStream) mStream->close();
}

}  // namespace Util
