/*
 * Builds a binary metadata blob from tables that a test fills in by hand. The caller collects
 * strings and records in the public vectors, using the ids from addString() and the rows' own
 * indexes to link them, and then calls build(). That places the tables one after another behind a
 * header, records their offsets and counts, and signs the result with resign(). Links between
 * tables are not checked, so a test can describe a blob that is wrong on purpose.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice::test {

// Lays a blob out from raw tables the way the format describes, independently of the builder,
// so that tests can make blobs the builder cannot (compact lists, execution contexts, broken
// records).
struct TestBlob {
    std::string strings;  // NULs included
    std::vector<metadata::ExecutionContext> contexts;
    std::vector<std::uint16_t> securityTags;
    std::vector<metadata::Property> properties;
    // In this and the other id lists, several lists share one vector: each ends with kNone, and a
    // list is named by the index of its first entry. The caller adds the terminators.
    std::vector<std::uint16_t> propertyLists;
    std::vector<std::uint16_t> compactLists;
    std::vector<metadata::EnumerationItem> items;
    std::vector<metadata::DataType> dataTypes;
    // Holds the first row of each API and then the total number of rows; addBuiltinTypes() does
    // not fill it in.
    std::vector<std::uint16_t> dataTypeGroups;
    std::vector<metadata::Parameter> parameters;
    std::vector<std::uint16_t> parameterLists;
    std::vector<metadata::Response> responses;
    std::vector<std::uint16_t> responseLists;
    std::vector<metadata::Operation> operations;
    std::vector<metadata::OperationList> operationLists;
    std::vector<metadata::Path> resources;
    std::vector<std::uint16_t> resourceGroups;
    std::uint16_t mountPointCount = 0;

    // Returns the text's offset in the string area as its id. Nothing is merged: adding the same
    // text twice stores it twice under two ids, so keep the first id to share it. Ids have 16
    // bits, so the area must stay below 65536 bytes.
    std::uint16_t addString(const char* text) {
        const auto id = static_cast<std::uint16_t>(strings.size());
        strings.append(text);
        strings.push_back('\0');
        return id;
    }

    // The built-in scalars as API group 0.
    void addBuiltinTypes() {
        for (std::uint16_t t = 0; t < 13; ++t) {
            dataTypes.push_back({metadata::KIND_SCALAR, 0, t, 0x000C});
        }
    }

    std::vector<std::uint32_t> build() const {
        // Reserves the header as zeros; it is filled in at the end, once the offsets are known.
        std::vector<std::uint8_t> bytes(metadata::kHeaderSize, 0);
        metadata::Header h{};
        std::memcpy(h.magic, "LTR1", 4);
        // Pads to an even position before noting the offset, so a table after an odd-length string
        // area still starts on a 2-byte boundary.
        auto place = [&bytes](std::uint32_t& offset, const void* data, std::size_t size) {
            while (bytes.size() % 2 != 0) bytes.push_back(0);
            offset = static_cast<std::uint32_t>(bytes.size());
            const auto* p = static_cast<const std::uint8_t*>(data);
            // An empty area inserts nothing (and an empty range trips a bounds warning).
            if (size != 0) bytes.insert(bytes.end(), p, p + size);
        };
        auto pad4 = [&bytes] {
            while (bytes.size() % 4 != 0) bytes.push_back(0);
        };
        place(h.stringAreaOffset, strings.data(), strings.size());
        pad4();
        // The record sizes here and below are literals and must match the structs in
        // MetadataMapRecords.h. If a record grows, its factor must change too, or the table is cut
        // short.
        place(h.executionContextOffset, contexts.data(), contexts.size() * 12);
        place(h.securityTagOffset, securityTags.data(), securityTags.size() * 2);
        place(h.propertyOffset, properties.data(), properties.size() * 6);
        place(h.propertyListOffset, propertyLists.data(), propertyLists.size() * 2);
        pad4();
        place(h.compactEnumerationListOffset, compactLists.data(), compactLists.size() * 2);
        // An absent compact area is marked by offset 0, unlike the other empty tables, which keep
        // the position they would have had.
        if (compactLists.empty()) h.compactEnumerationListOffset = 0;
        place(h.enumerationItemOffset, items.data(), items.size() * 8);
        place(h.dataTypeOffset, dataTypes.data(), dataTypes.size() * 6);
        place(h.dataTypeGroupOffset, dataTypeGroups.data(), dataTypeGroups.size() * 2);
        place(h.parameterOffset, parameters.data(), parameters.size() * 6);
        place(h.parameterListOffset, parameterLists.data(), parameterLists.size() * 2);
        place(h.responseOffset, responses.data(), responses.size() * 4);
        place(h.responseListOffset, responseLists.data(), responseLists.size() * 2);
        // Operations and operation lists are both 12 bytes long, so this one step puts every
        // record of the two on a 4-byte boundary.
        pad4();
        place(h.operationOffset, operations.data(), operations.size() * 12);
        place(h.operationListOffset, operationLists.data(), operationLists.size() * 12);
        place(h.resourceOffset, resources.data(), resources.size() * 14);
        place(h.resourceGroupOffset, resourceGroups.data(), resourceGroups.size() * 2);
        // Rounds the blob up to whole words, so that the division by 4 below loses no bytes; the
        // size in the header includes this padding.
        pad4();
        h.size = static_cast<std::uint32_t>(bytes.size());
        // Counts the strings and their NULs but not the padding that follows them.
        h.stringAreaLength = static_cast<std::uint16_t>(strings.size());
        h.executionContextCount = static_cast<std::uint16_t>(contexts.size());
        h.securityTagCount = static_cast<std::uint16_t>(securityTags.size());
        h.propertyCount = static_cast<std::uint16_t>(properties.size());
        // List counts are in entries, terminators included: {0, 1, kNone} counts as 3.
        h.propertyListEntryCount = static_cast<std::uint16_t>(propertyLists.size());
        h.compactEnumerationEntryCount = static_cast<std::uint16_t>(compactLists.size());
        h.enumerationItemCount = static_cast<std::uint16_t>(items.size());
        h.dataTypeCount = static_cast<std::uint16_t>(dataTypes.size());
        h.dataTypeGroupCount = static_cast<std::uint16_t>(dataTypeGroups.size());
        h.parameterCount = static_cast<std::uint16_t>(parameters.size());
        h.parameterListEntryCount = static_cast<std::uint16_t>(parameterLists.size());
        h.responseCount = static_cast<std::uint16_t>(responses.size());
        h.responseListEntryCount = static_cast<std::uint16_t>(responseLists.size());
        h.operationCount = static_cast<std::uint16_t>(operations.size());
        h.operationListCount = static_cast<std::uint16_t>(operationLists.size());
        h.resourceCount = static_cast<std::uint16_t>(resources.size());
        h.resourceGroupCount = static_cast<std::uint16_t>(resourceGroups.size());
        // Copied as the test set it, not derived from the resources.
        h.mountPointCount = mountPointCount;
        std::memcpy(bytes.data(), &h, sizeof h);
        std::vector<std::uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        // Must come last, because the checksum also covers the header fields from byte 12 on.
        resign(words);
        return words;
    }

    // Recomputes the CRC after a test changed bytes.
    static void resign(std::vector<std::uint32_t>& words) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
        const std::uint32_t crc =
            crc32(bytes + 12, static_cast<std::uint32_t>(words.size() * 4 - 12));
        std::memcpy(bytes + 8, &crc, 4);
    }
};

}  // namespace lattice::test
