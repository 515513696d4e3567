#include "legacy/binaryarea/NearestRoutePoints.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vellum {

namespace {

// The distance the guess goes by (locDiff): |dLat| + |dLon|, each difference taken in wrapping
// 32-bit arithmetic, so each axis is a circle of 2^32 units, and the sum kept in 32 bits, so a
// point half the circle away on both axes is at 0 as well.
constexpr int64_t kCircle = int64_t{1} << 32;

uint64_t zeroKey(uint32_t latitude, uint32_t longitude) {
    return (static_cast<uint64_t>(latitude) << 32) | longitude;
}

struct Nearest {
    int64_t distance = std::numeric_limits<int64_t>::max();
    uint32_t index = std::numeric_limits<uint32_t>::max();
    bool operator<(const Nearest& other) const {
        return distance != other.distance ? distance < other.distance : index < other.index;
    }
};

}  // namespace

// In O((points + targets) log points). Off the two zero cases, the distance is the plain |dx| +
// |dy| to the nearest of the nine copies of each point shifted by whole circles; that is found by a
// sweep per quadrant: in the quadrant above and to the right of a target the distance is (x + y) -
// (tx + ty), the least x + y among the points there, kept in a tree of minima over y as the sweep
// in x adds the points.
std::vector<uint32_t> nearestRoutePoints(const std::vector<gpsLocation>& points,
                                         const std::vector<gpsLocation>& targets,
                                         std::uint64_t& work) {
    std::vector<uint32_t> best(targets.size());
    std::vector<Nearest> found(targets.size());
    std::unordered_map<uint64_t, uint32_t> firstAt;
    for (uint32_t i = 0; i < points.size(); ++i) {
        ++work;
        firstAt.emplace(zeroKey(static_cast<uint32_t>(points[i].latitude),
                                static_cast<uint32_t>(points[i].longitude)),
                        i);
    }
    std::vector<size_t> open;  // the targets without a point at distance 0
    for (size_t t = 0; t < targets.size(); ++t) {
        ++work;
        const uint32_t latitude = static_cast<uint32_t>(targets[t].latitude);
        const uint32_t longitude = static_cast<uint32_t>(targets[t].longitude);
        for (const uint64_t key : {zeroKey(latitude, longitude),
                                   zeroKey(latitude ^ 0x80000000u, longitude ^ 0x80000000u)}) {
            const auto at = firstAt.find(key);
            if (at != firstAt.end()) found[t] = std::min(found[t], Nearest{0, at->second});
        }
        if (found[t].distance != 0) open.push_back(t);
    }

    if (!open.empty()) {
        struct Copy {
            int64_t x;
            int64_t y;
            uint32_t index;
        };
        std::vector<Copy> copies;
        copies.reserve(points.size() * 9);
        for (uint32_t i = 0; i < points.size(); ++i)
            for (const int64_t dx : {-kCircle, int64_t{0}, kCircle})
                for (const int64_t dy : {-kCircle, int64_t{0}, kCircle})
                    copies.push_back(Copy{points[i].latitude + dx, points[i].longitude + dy, i});
        std::vector<Copy> turned(copies.size());
        std::vector<int64_t> ys;
        std::vector<size_t> queries(open);
        std::vector<Nearest> tree;
        for (const int64_t fx : {int64_t{1}, int64_t{-1}}) {
            for (const int64_t fy : {int64_t{1}, int64_t{-1}}) {
                ys.resize(copies.size());
                for (size_t c = 0; c < copies.size(); ++c) {
                    turned[c] = Copy{fx * copies[c].x, fy * copies[c].y, copies[c].index};
                    ys[c] = turned[c].y;
                }
                std::sort(ys.begin(), ys.end());
                ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
                std::sort(turned.begin(), turned.end(),
                          [](const Copy& a, const Copy& b) { return a.x > b.x; });
                const auto tx = [&](size_t t) { return fx * targets[t].latitude; };
                const auto ty = [&](size_t t) { return fy * targets[t].longitude; };
                std::sort(queries.begin(), queries.end(),
                          [&](size_t a, size_t b) { return tx(a) > tx(b); });
                // Position r of the tree holds y rank ys.size() - 1 - r, so that its prefixes
                // are the points at or above a y.
                tree.assign(ys.size() + 1, Nearest{});
                size_t next = 0;
                for (const size_t t : queries) {
                    for (; next < turned.size() && turned[next].x >= tx(t); ++next) {
                        ++work;
                        const size_t rank = static_cast<size_t>(
                            std::lower_bound(ys.begin(), ys.end(), turned[next].y) - ys.begin());
                        const Nearest value{turned[next].x + turned[next].y, turned[next].index};
                        for (size_t r = ys.size() - rank; r <= ys.size(); r += r & (~r + 1))
                            tree[r] = std::min(tree[r], value);
                    }
                    ++work;
                    const size_t above = static_cast<size_t>(
                        ys.end() - std::lower_bound(ys.begin(), ys.end(), ty(t)));
                    Nearest least;
                    for (size_t r = above; r > 0; r -= r & (~r + 1))
                        least = std::min(least, tree[r]);
                    if (least.index != std::numeric_limits<uint32_t>::max())
                        found[t] = std::min(found[t],
                                            Nearest{least.distance - (tx(t) + ty(t)), least.index});
                }
            }
        }
    }
    for (size_t t = 0; t < targets.size(); ++t) best[t] = found[t].index;
    return best;
}

WaypointsByRoute waypointsByRoute(const ltjson::Json& waypoints, std::uint64_t& work) {
    WaypointsByRoute byRoute;
    if (waypoints.type() != ltjson::Json::ARRAY) return byRoute;
    for (const ltjson::Json& point : waypoints.array_items()) {
        ++work;
        const ltjson::Json& name = point["Routename"];
        byRoute[name.type() == ltjson::Json::STRING ? name.string_value() : std::string()]
            .push_back(&point);
    }
    return byRoute;
}

}  // namespace Vellum
