#pragma once

#include <cstddef>

namespace Tether {

// The receiver of a streamed download.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    // Each chunk of the answer's body, in order.
    virtual void dataReceived(const unsigned char* data, std::size_t count) = 0;
    // Once, when the whole body came.
    virtual void downloadFinished() = 0;
};

}  // namespace Tether
