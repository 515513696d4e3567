#pragma once

namespace Parley {

// The root of every communication layer; it holds no data.
class ICommLayer {
public:
    virtual ~ICommLayer() = default;
};

}  // namespace Parley
