// The device simulator's built-in metadata carries the middleware's own resources from the
// same description as the service's, at the same ids, and its watch resources besides.
#include <gtest/gtest.h>

#include <string>

#include "SimMetadata.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/resources/ResourceTree.h"

namespace lattice {
namespace {

class TreeOf {
public:
    explicit TreeOf(const MetadataMap& map) : mSubtree{map, 2048, 1024} {
        EXPECT_EQ(mTree.addSubtree(0, mSubtree), 200u);
    }
    // The full path of the resource with that id, empty when none.
    std::string path(std::uint16_t id) {
        char text[internal::ResourceTree::kPathBufferSize];
        return mTree.getFullResourcePath(id, text) == 200u ? std::string(text) : std::string();
    }
    bool has(const char* path) {
        ResourceId id;
        return mTree.getResourceByPath(path, id, ClientId{}, false) == 200u;
    }

private:
    internal::ResourceTree mTree;
    internal::ResourceSubtree mSubtree;
};

TEST(SimMetadataTest, SharesTheMiddlewareResourcesAndAddsTheWatch) {
    ASSERT_EQ(SimMetadata.isValid(), 200u);
    TreeOf service(LtMetadata);
    TreeOf simulator(SimMetadata);
    int shared = 0;
    for (std::uint16_t index = 0; index < LtMetadata.getResourceCount(); ++index) {
        std::uint16_t id = 0;
        if (LtMetadata.getResourceByIndex(index, id) == nullptr) {
            continue;
        }
        SCOPED_TRACE(id);
        const std::string path = service.path(id);
        if (path.rfind("/Meta", 0) != 0 && path.rfind("/Net", 0) != 0 &&
            path.rfind("/Lattice", 0) != 0) {
            continue;  // the root and the service's own resources
        }
        EXPECT_EQ(simulator.path(id), path);
        ++shared;
    }
    EXPECT_GE(shared, 38);  // /Meta, /Net, /Lattice
    for (const char* path : {"/Dev/Time", "/TvxVersion", "/FirmwareBinary"}) {
        EXPECT_TRUE(service.has(path)) << path;
    }
    for (const char* path : {"/TvxVersion", "/FirmwareBinary"}) {
        EXPECT_FALSE(simulator.has(path)) << path;
    }
    for (const char* path : {"/Info", "/System/Mode", "/Device/System/Mode", "/Dev/Time",
                             "/Dev/System/Memory/Free", "/Dev/FileSystem/Stream",
                             "/Dev/FileSystem/DirectoryList", "/Sync/BusyState",
                             "/Lattice/test/bypass"}) {
        EXPECT_TRUE(simulator.has(path)) << path;
    }
}

}  // namespace
}  // namespace lattice
