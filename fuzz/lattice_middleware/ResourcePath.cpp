// Paths of get-resource requests as a device sends them (up to 255 bytes, no NUL), resolved in
// a local resource tree with int32 and enumeration path parameters, a static sibling of a
// parameter and a chain of five parameters (one more than a cache entry holds). The input is
// up to eight paths split at newlines, each resolved with its values and as a template, by
// the client that byte 0 of the line picks. A resolved id names a node whose full path the
// tree can write, and its cache entry belongs to the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/resources/PathParameterCache.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "platform/ltport/LtPort.h"

namespace {

using namespace lattice;
using internal::ResourceSubtree;
using internal::ResourceTree;
using metadata::kNone;

void check(bool condition) {
    if (!condition) std::abort();
}

// /a, /a/{index} (int32), /a/{index}/b, /a/7, /mode/{m} (int32 enumeration),
// /p/{v1}/q/{v2}/r/{v3}/s/{v4}/t/{v5}/u.
std::unique_ptr<DynamicMetadataMap> sampleMap() {
    MetadataBuilder builder(1);
    const std::uint16_t index = builder.addParameter(builder.addString("index"), true, INT32);
    const metadata::EnumerationItem items[] = {{builder.addString("one"), 0, 1},
                                               {builder.addString("five"), 0, 5},
                                               {builder.addString("minus"), 0, -1}};
    const std::uint16_t modes =
        builder.addEnumerationDataType(INT32, builder.addEnumerationItemList(3, items));
    const std::uint16_t mode = builder.addParameter(builder.addString("m"), true, modes);
    std::uint16_t chain[5];
    const char* const names[] = {"v1", "v2", "v3", "v4", "v5"};
    for (int i = 0; i < 5; ++i)
        chain[i] = builder.addParameter(builder.addString(names[i]), true, i == 2 ? modes : INT32);

    const std::uint16_t root = builder.addRoot();
    const std::uint16_t a = builder.addResource(builder.addString("a"), 2, root, kNone, 0, kNone);
    const std::uint16_t param =
        builder.addResource(builder.addString("{index}"), 2, a, kNone, 1, index);
    builder.addResource(builder.addString("b"), 2, param, kNone, 1, kNone);
    builder.addResource(builder.addString("7"), 2, a, kNone, 0, kNone);
    const std::uint16_t modeNode =
        builder.addResource(builder.addString("mode"), 2, root, kNone, 0, kNone);
    builder.addResource(builder.addString("{m}"), 2, modeNode, kNone, 1, mode);

    const char* const statics[] = {"p", "q", "r", "s", "t"};
    const char* const templates[] = {"{v1}", "{v2}", "{v3}", "{v4}", "{v5}"};
    std::uint16_t parent = root;
    for (std::uint8_t i = 0; i < 5; ++i) {
        const std::uint16_t fixed =
            builder.addResource(builder.addString(statics[i]), 3, parent, kNone, i, kNone);
        parent = builder.addResource(builder.addString(templates[i]), 3, fixed, kNone,
                                     static_cast<std::uint8_t>(i + 1), chain[i]);
    }
    builder.addResource(builder.addString("u"), 3, parent, kNone, 5, kNone);
    return builder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<DynamicMetadataMap> map = sampleMap();
    check(map != nullptr);
    gSystemEventEnabled[MAIN][WRN] = false;
    PathParameterCache cache{8};
    ResourceTree tree{&cache};
    ResourceSubtree subtree(*map, 64, 64);
    check(tree.addSubtree(0, subtree) == kOk);

    std::size_t at = 0;
    for (int line = 0; line < 8 && at < size; ++line) {
        const void* newline = std::memchr(data + at, '\n', size - at);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - data)
                    : size;
        const std::uint8_t who = data[at];
        // As the handler copies it out of the frame: at most 255 bytes, cut at a NUL.
        std::string path(reinterpret_cast<const char*>(data + at + 1),
                         end > at + 1 ? std::min<std::size_t>(end - at - 1, 255) : 0);
        path = path.c_str();
        at = end + 1;

        const ClientId client(static_cast<std::uint16_t>(1 + (who & 3)), 0, 1);
        for (const bool resolve : {true, false}) {
            ResourceId id;
            const Result result = tree.getResourceByPath(path.c_str(), id, client, resolve);
            if (result != kOk) continue;
            if (id == ResourceId(ID_ROOT_RESOURCE)) continue;
            char buffer[ResourceTree::kPathBufferSize];
            const Result written = tree.getFullResourcePath(id.getLocalResourceId(), buffer);
            check(written == kOk || written == 414);
            if (written == kOk) check(std::strlen(buffer) < sizeof buffer);
            if (resolve && id.getInstance() != ResourceId::kNoInstance) {
                const PathParameterCacheEntry* entry = cache.getEntry(client, id);
                check(entry != nullptr);
            }
        }
    }
    return 0;
}
