#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimPathProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's logbook (SimLogbook.json), kept in a folder a test fills and reads, looked at
// afresh on every request:
//   entries, mem/entries   the pages of /Logbook/Entries and /Mem/Logbook/Entries, one a line:
//                          "<status> <id>,<id>,..." (a status alone answers it without a value).
//                          Without StartAfterId the first line answers, with it the first line
//                          whose first id is above it, else the last line. No file: 404.
//   <id>/<Name>, mem/<id>/<Name>   the bytes of /Logbook/byId/<id>/<Name> and its /Mem twin
//                          (Data, Summary, Descriptors), in parts of kPartSize; no file: 404.
//   <id>/<Name>.break      an offset: parts end there and a request from it answers 500.
//   <id>/Flags             the move's flags as a decimal number; a PUT writes it.
//   Header                 the bytes of the last PUT of /Logbook/Header.
//   requests               the simulator appends "<METHOD> <path>[ <name>=<value>]" for every
//                          request, so a test sees what was asked and in which order.
// Lives on the device context.
class SimLogbook final : public SimPathProvider {
public:
    static constexpr std::uint32_t kPartSize = 448;

    explicit SimLogbook(std::filesystem::path folder);

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onPutStream(Request& request, const Value& stream) override;

    struct Page {
        std::uint32_t status = 0;
        std::vector<std::uint32_t> ids;
    };
    // The lines of an entries file; false when one does not read as a page.
    static bool parsePages(const std::string& text, std::vector<Page>& pages);
    // The page that answers a request with (or, startAfter null, without) StartAfterId.
    static const Page& choosePage(const std::vector<Page>& pages, const std::uint32_t* startAfter);

private:
    enum Resource : std::size_t {
        ENTRIES,
        MEM_ENTRIES,
        HEADER,
        DATA,
        SUMMARY,
        DESCRIPTORS,
        FLAGS,
        MEM_DATA,
        MEM_SUMMARY,
        MEM_DESCRIPTORS,
        RESOURCE_COUNT,
    };

    void log(const std::string& line) const;
    void answerEntries(Request& request, Resource resource, const ParameterList& parameters);
    void answerStream(Request& request, Resource resource, const ParameterList& parameters);

    std::filesystem::path mFolder;
    services::RecordFields mFields;
    std::vector<std::uint8_t> mPart;
    std::vector<std::uint8_t> mHeader;
    std::uint16_t mAnswer16 = 0;
};

}  // namespace lattice::peer
