// A metadata cache file as read back from disk: whatever it holds is refused or stored, and
// what was stored writes a file that reads back.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "FuzzStructureCodec.h"
#include "lattice/client/MetadataCompleteness.h"
#include "lattice/client/MetadataContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);
    ltclient::MetadataContainer container("SER1", "ABCD0123");
    if (container.loadFrom(file, "4.1.0")) {
        int value = 0;
        for (std::uint16_t id = 0; id < 0x0140; ++id) {
            try {
                container.findEnumValueByName(id, "a", value);
            } catch (const std::out_of_range&) {
                // An id without a compiled entry, here or further down a chain of names.
            }
            ltclient::isDataTypeComplete(container, id);
        }
        const std::vector<std::uint8_t> saved = container.saveTo("4.1.0");
        ltclient::MetadataContainer again("SER1", "ABCD0123");
        if (!saved.empty() && !again.loadFrom(saved, "4.1.0")) {
            std::abort();
        }
    }
    // The body alone, without a header to get right first.
    std::vector<std::uint8_t> body = file;
    ltclient::MetadataContainer bodyOnly("SER1", "ABCD0123");
    bodyOnly.deserialize(body);
    return 0;
}
