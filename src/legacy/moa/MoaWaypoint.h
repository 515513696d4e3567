#pragma once

#include <array>
#include <cstdint>
#include <utility>

// One record of a Moa watch's waypoints area. On the watch it is 52 bytes, or 54 with the
// altitude, which then follows the position; the altitude travels beside the record.
struct Waypoint {
    static constexpr std::size_t kSize = 52;
    static constexpr std::size_t kSizeWithAltitude = 54;
    static constexpr std::size_t kTextSize = 16;

    std::int32_t latitude = 0;   // 1e-7 degree
    std::int32_t longitude = 0;  // 1e-7 degree
    std::array<unsigned char, kTextSize> name{};
    std::array<unsigned char, kTextSize> routeName{};
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t routeIndex = 0;
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint8_t typeIndex = 0;

    // Route name, route index, name descending, then the time to the minute; seconds and the
    // other fields take no part. Texts compare as bytes up to their NUL.
    bool operator<(const Waypoint& other) const;
    // The record's bytes at `out`: kSize, or kSizeWithAltitude when `altitude` is given.
    void write(unsigned char* out, const std::int16_t* altitude) const;
};

// The order of the records alone.
bool compareWaypointAltitudePairs(const std::pair<Waypoint, short>& a,
                                  const std::pair<Waypoint, short>& b);
