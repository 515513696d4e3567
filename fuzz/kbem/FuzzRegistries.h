/*
 * Builds three fixed descriptor registries from literal tables and hands them out for the life of
 * the process. Each table row becomes one binary descriptor message that goes through the codec's
 * own parseDescriptor, so a registry here is filled by parsing and not by setting fields. The
 * tables are parsed on the first call to registries(); later calls return the same vector. The
 * encoder targets choose a set from the input, so both the order and the number of sets affect
 * what a saved input exercises.
 */
#pragma once

// Descriptor sets for the encoder targets: plain values of every format, groups, references
// and bases, aliases, and the arrays of versions 1.12 and 1.13 (one of them held by the root
// element, which is also the parent of another document).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbem/KflDescriptor.h"

namespace fuzzkbem {

// One descriptor before it is packed: text must be a zero-terminated string, because makeRegistry
// appends it without a length. Its lines each end in a newline, the last one included.
struct Line {
    uint16_t id;
    const char* text;
};

// The version is set before any descriptor is parsed, so every row meets a registry that already
// has it. Rows go in as listed; in the tables below a group follows the descriptors it lists, as
// 42 follows 40 and 41.
inline std::shared_ptr<BKFL::KflDescriptor> makeRegistry(uint32_t version,
                                                          const std::vector<Line>& lines) {
    auto r = std::make_shared<BKFL::KflDescriptor>();
    r->setVersion(version);
    for (const Line& l : lines) {
        // The id goes first as two bytes, low byte first: 45 becomes 2D 00, and 300 would become
        // 2C 01. The brace list keeps a zero high byte as a real character, where a C string would
        // end at it.
        std::string payload{char(l.id & 0xFF), char(l.id >> 8)};
        payload += l.text;
        // The length is passed explicitly because the id's high byte is zero for all the rows
        // here.
        r->parseDescriptor(reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size());
    }
    return r;
}

// Callers share the registry objects themselves, so a change made to one would carry over into
// later inputs. KflEncode indexes the vector with the first byte modulo its size: byte 200 gives
// 200 % 3 = 2, the last set. Adding or reordering sets therefore remaps existing inputs.
inline const std::vector<std::shared_ptr<BKFL::KflDescriptor>>& registries() {
    static const std::vector<std::shared_ptr<BKFL::KflDescriptor>> all = {
        makeRegistry(BKFL::kKbemVersion0102,
                     {{1, "<PTH>Header.Duration\n<FRM>uint32\n"},
                      {2, "<PTH>Header.Name\n<FRM>utf8,nill=none\n"},
                      {3, "<PTH>Header.Mode\n<FRM>enum:0=Off,1=On\n"},
                      {4, "<PTH>Header.Start\n<FRM>utc32\n"},
                      {5, "<PTH>Header.Local\n<FRM>local64\n"},
                      {6, "<PTH>Header.Time\n<FRM>time64\n"},
                      {7, "<PTH>Header.Micro\n<FRM>utc64\n"},
                      {8, "<PTH>Header.Temp\n<FRM>int16,prec=1\n<MOD>x/10,y*10\n"},
                      {9, "<PTH>Header.Ratio\n<FRM>float32,nill=nan\n"},
                      {10, "<PTH>Header.Ok\n<FRM>bool\n"},
                      {11, "<PTH>Header.\n<FRM>utf8\n"},
                      {12, "<PTH>Header.Big\n<FRM>uint64,nill=0\n"},
                      {20, "<PTH>Samples+Sample.Alt\n<FRM>uint32,nill=4294967295,baseonly\n"},
                      {21, "<FRM>dint8\n<DELTAREF>20\n"},
                      {22, "<PTH>Samples.Sample.Dist\n<FRM>float32,baseonly\n"},
                      {23, "<FRM>dfloat32\n<REF>22\n"},
                      {24, "<PTH>Samples.Sample.Hr\n<FRM>uint8\n"},
                      {25, "<FRM>d0\n<REF>24\n"},
                      {26, "<PTH>Samples.Sample.Name\n<FRM>utf8\n"},
                      {27, "<FRM>d0\n<REF>26\n"},
                      {30, "<PTH>Log{Sample\n"},
                      {31, "<PTH>}\n<FRM>uint8\n"},
                      {32, "<PTH>Sample.Time\n<FRM>uint16\n"},
                      {40, "<PTH>G.A\n<FRM>uint8\n"},
                      {41, "<PTH>G.B\n<FRM>utf8\n"},
                      {42, "<GRP>40,41\n"},
                      {43, "<PTH>G.C\n<FRM>uint16\n"},
                      {44, "<GRP>42,43,43\n"},
                      {45, "<QRY>\n<PTH>Query.Q\n"}}),
        makeRegistry(BKFL::kKbemVersion0112,
                     {{1, "<PTH>[\n<FRM>uint16\n"},
                      {2, "<PTH>]\n"},
                      {3, "<PTH>,\n"},
                      {4, "<PTH>Laps+Duration\n<FRM>uint16\n"},
                      {5, "<PTH>Laps.Distance\n<FRM>uint16\n"},
                      {6, "<PTH>HeartRates\n<FRM>uint8\n"},
                      {7, "<PTH>G.A\n<FRM>uint8\n"},
                      {8, "<GRP>1,7,2\n"}}),
        makeRegistry(BKFL::kKbemVersion0113,
                     {{1, "<PTH>+Time\n<FRM>uint32\n"},
                      {2, "<PTH>HR\n<FRM>uint8,nill=255\n"},
                      {3, "<GRP>1,2\n"},
                      {4, "<PTH>Samples[&3\n<FRM>uint16\n"},
                      {5, "<PTH>]\n"},
                      {6, "<PTH>,\n"},
                      {7, "<PTH>Lap.Time\n<FRM>uint8\n"},
                      {8, "<PTH>Laps[Lap\n<FRM>uint16\n"},
                      {9, "<PTH>Lap.Points[Point\n<FRM>int32\n"},
                      {10, "<PTH>Point.X\n<FRM>int16\n"},
                      {11, "<PTH>Outer.Count\n<FRM>uint8\n"},
                      {12, "<PTH>Outer.Items[&13\n<FRM>uint8\n"},
                      {13, "<PTH>Item\n<FRM>uint8\n"},
                      {14, "<GRP>11,12\n"},
                      {15, "<PTH>Names[Name\n<FRM>none\n"},
                      {16, "<PTH>Name\n<FRM>utf8\n"},
                      {17, "<PTH>kfl[BinaryDataArea\n"},
                      {18, "<PTH>BinaryDataArea.Name\n<FRM>utf8\n"},
                      {19, "<PTH>kfl.DeviceLogBook.Summary.Count\n<FRM>uint16\n"},
                      {20, "<PTH>kfl.DeviceLogBook.Summary.Entries[Entry\n"},
                      {21, "<PTH>Entry.Time\n<FRM>utf8\n"},
                      {22, "<PTH>Entry.IsRvkSynced\n<FRM>bool\n"}}),
    };
    return all;
}

}  // namespace fuzzkbem
