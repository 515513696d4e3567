#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "ExerciseRecords.h"

namespace testsupport {

// Records of moves built from the record layouts: the periodic fields are those of
// imageDefinition() (Time ms, HR, Altitude, SeaLevelPressure).
inline Bytes longMoveDescriptors() {
    return descriptorBlock({{1, 0, 4}, {2, 4, 1}, {3, 5, 2}, {4, 7, 2}});
}

inline Bytes longMovePeriodic(std::uint32_t ms, std::int16_t altitude) {
    Bytes fields;
    putLE(fields, ms, 4);
    fields.push_back(100);
    putLE(fields, static_cast<std::uint16_t>(altitude), 2);
    putLE(fields, 10132, 2);
    return periodicBlock(fields);
}

// A swimming turn record (42 bytes): the turn distance that tells a repeated turn, the
// distance the turn sample shows (both cm), the style.
inline Bytes swimTurn(std::uint32_t timeMs, std::uint32_t turnDistance, std::uint32_t distance,
                      std::uint8_t style) {
    Bytes turn(42, 0);
    putAt(turn, 4, turnDistance, 4);
    putAt(turn, 8, 1, 2);
    turn[36] = style;
    putAt(turn, 38, distance, 4);
    return episodicBlock(timeMs, 20, turn);
}

// `n` turns at one distance with the style changing each time: every turn after the first
// takes the previous one back, every style change stays.
inline std::vector<Bytes> alternatingTurns(std::size_t n) {
    std::vector<Bytes> records{longMoveDescriptors(), longMovePeriodic(0, 120)};
    for (std::size_t i = 0; i < n; ++i)
        records.push_back(swimTurn(static_cast<std::uint32_t>(i), 5000, 5000,
                                   static_cast<std::uint8_t>(1 + i % 2)));
    return records;
}

// `n` turns that all show the last turn distance, then `n` strokes, then `n - 1` repeats of
// the last turn distance that take the turns back one by one, each from below all the strokes.
inline std::vector<Bytes> turnsTakenBackBelowStrokes(std::size_t n) {
    std::vector<Bytes> records{longMoveDescriptors(), longMovePeriodic(0, 120)};
    for (std::size_t i = 0; i < n; ++i)
        records.push_back(swimTurn(static_cast<std::uint32_t>(i),
                                   static_cast<std::uint32_t>(100 + i),
                                   static_cast<std::uint32_t>(100 + n - 1), 4));
    for (std::size_t i = 0; i < n; ++i)
        records.push_back(episodicBlock(static_cast<std::uint32_t>(n + i), 21, {0}));
    for (std::size_t i = 0; i + 1 < n; ++i)
        records.push_back(swimTurn(static_cast<std::uint32_t>(2 * n + i),
                                   static_cast<std::uint32_t>(100 + n - 1),
                                   static_cast<std::uint32_t>(100 + n - 1), 4));
    return records;
}

// A random swim of `count` records: turns from few distances and styles, strokes, activity
// changes and periodic samples.
inline std::vector<Bytes> randomSwimRecords(std::mt19937& random, std::size_t count) {
    std::vector<Bytes> records{longMoveDescriptors(), longMovePeriodic(0, 120)};
    std::uniform_int_distribution<int> kind(0, 9), small(0, 2);
    std::uint32_t ms = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ms += 100;
        switch (kind(random)) {
            case 0:
                records.push_back(episodicBlock(ms % 1000, 21, {0}));
                break;
            case 1:
                records.push_back(episodicBlock(ms % 1000, 24, {6, 0, 0, 0, 0, 0}));
                break;
            case 2:
                records.push_back(longMovePeriodic(ms, 120));
                break;
            default:
                records.push_back(swimTurn(ms % 1000,
                                           100u * static_cast<std::uint32_t>(small(random)),
                                           100u * static_cast<std::uint32_t>(small(random)),
                                           static_cast<std::uint8_t>(small(random))));
        }
    }
    return records;
}

// Periodic samples with altitude records between them: with `periodics` equal to the
// offsets' count, sample j (altitude 120 + j, at j + 1 s) comes just before record j;
// with 2, the first sample comes first and the second before the last record.
inline std::vector<Bytes> altitudeMove(
    const std::vector<std::pair<std::int16_t, std::int16_t>>& offsets, bool corrections,
    std::size_t periodics = 0) {
    if (periodics == 0) periodics = offsets.size();
    std::vector<Bytes> records{longMoveDescriptors()};
    std::size_t sample = 0;
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const bool periodic =
            periodics == offsets.size() ? true : (k == 0 || k + 1 == offsets.size());
        if (periodic) {
            records.push_back(longMovePeriodic(static_cast<std::uint32_t>(1000 * (sample + 1)),
                                               static_cast<std::int16_t>(120 + 5 * sample)));
            ++sample;
        }
        if (!corrections) continue;
        Bytes data{1};
        putLE(data, static_cast<std::uint16_t>(offsets[k].first), 2);
        putLE(data, static_cast<std::uint16_t>(offsets[k].second), 2);
        records.push_back(episodicBlock(0, 13, data));
    }
    return records;
}

// Block 0 from a list of entries.
inline Bytes descriptorBlock(const std::vector<Descriptor>& entries) {
    Bytes out{0};
    putLE(out, entries.size(), 2);
    for (const Descriptor& d : entries) {
        putLE(out, d.id, 2);
        putLE(out, d.offset, 2);
        putLE(out, d.size, 2);
    }
    return out;
}

// A definition with field 9, a buffer: a descriptor of it is looked at and yields nothing.
inline boost::property_tree::ptree withEmptyField(boost::property_tree::ptree definition) {
    definition.get_child("training.periodic")
        .add_child("sample", sampleDefinition(9, "Blob", "buffer"));
    return definition;
}

// A descriptor set of `fields` entries of which only the first (Time) lies inside the
// records, then `records` periodic records of 4 bytes.
inline std::vector<Bytes> wideSetMove(std::size_t fields, std::size_t records) {
    std::vector<Descriptor> entries{{1, 0, 4}};
    for (std::size_t i = 1; i < fields; ++i)
        entries.push_back({static_cast<std::uint16_t>(i % 2 ? 2 : 3),
                           static_cast<std::uint16_t>(1000 + i % 50), 1});
    std::vector<Bytes> move{descriptorBlock(entries)};
    for (std::size_t k = 0; k < records; ++k) {
        Bytes fields4;
        putLE(fields4, 1000 * (k + 1), 4);
        move.push_back(periodicBlock(fields4));
    }
    return move;
}

// Descriptor blocks of fields 1-3 and 9 at random places and sizes (some not the field's
// size, some repeated), and periodic records of random bytes, mostly shorter than the set's
// reach.
inline std::vector<Bytes> randomPeriodicMove(std::mt19937& random, std::size_t count) {
    const auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::vector<Bytes> move;
    for (std::size_t k = 0; k < count; ++k) {
        if (k == 0 || pick(6) == 0) {
            std::vector<Descriptor> entries;
            const unsigned n = 1 + pick(12);
            static const std::uint16_t ids[] = {1, 2, 3, 9};
            static const std::uint16_t sizes[] = {0, 1, 2, 4};
            for (unsigned i = 0; i < n; ++i) {
                if (i > 0 && pick(3) == 0)
                    entries.push_back(entries[pick(i)]);
                else
                    entries.push_back(
                        {ids[pick(4)], static_cast<std::uint16_t>(pick(20)), sizes[pick(4)]});
            }
            move.push_back(descriptorBlock(entries));
        }
        Bytes fields(1 + pick(24));
        for (std::uint8_t& byte : fields) byte = static_cast<std::uint8_t>(pick(256));
        move.push_back(periodicBlock(fields));
    }
    return move;
}

}  // namespace testsupport
