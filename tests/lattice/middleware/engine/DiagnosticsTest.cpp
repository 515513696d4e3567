/*
 * Checks the text that the diagnostics print and the figures they report. The first two tests run
 * without an instance: they switch logging on for one module, feed in hand-made events or failed
 * checks, and compare the captured lines. The other two start an instance and shut it down
 * themselves, as there is no fixture here. One reads the queue counters of the contexts after a
 * single event, the other takes a structure value through serializer and deserializer, whose type
 * is known only from metadata registered in the running instance.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/base/DebugCheck.h"
#include "lattice/middleware/engine/CrashDump.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/EventQueueInfo.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/pool/PointerWrapperHelper.h"
#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/protocol/WireBytes.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

using metadata::kNone;

// Sets the raw fields, because their meaning depends on the type. A local request has the resource
// in word2 and the client in word8, while a local result has the client in word2 and the resource
// in word8.
LtEvent makeEvent(std::uint8_t type, std::uint8_t byte1, std::uint16_t word2, std::uint64_t word8,
                  std::uint16_t word16 = 0, std::uint16_t word18 = 0) {
    LtEvent e;
    e.mType = type;
    e.mByte1 = byte1;
    e.mWord2 = word2;
    e.mWord8 = word8;
    e.mWord16 = word16;
    e.mWord18 = word18;
    return e;
}

TEST(DiagnosticsTest, QueuedEventsDecodeAndPrintByType) {
    LtSetSystemEventLogging(MAIN, 1);
    // The request event holds just the local id 0x0042 and the 0x3 in byte1. The 2 in the expected
    // id is the context number that decodeEvent gets below.
    char request[48];
    std::snprintf(request, sizeof request, "  PUT    :R=%08xh C=80010000h",
                  static_cast<unsigned>(ResourceId(0x0042, 0, 2, 0x3).getValue()));
    // In the result rows the client id is word2 above byte1, so 0x8003 and 0x22 print as 80030022.
    // The last argument is the result code: 404 and 200 add -RSP to the method, 0 does not. For
    // timers the top bit of word2 picks the label, so 5 prints as P=5 and 0x8002 as C=32770.
    struct Case {
        LtEvent event;
        std::string line;
    } cases[] = {
        {makeEvent(EVENT_LOCAL_REQUEST_FIRST + 1, 0x3, 0x0042, 0x80010000u, 7), request},
        {makeEvent(EVENT_LOCAL_RESULT_FIRST, 0x22, 0x8003, 0x01020304u, 7, 0),
         "  GET    :R=01020304h C=80030022h"},
        {makeEvent(EVENT_LOCAL_RESULT_FIRST + 3, 0x22, 0x8003, 0x01020304u, 7, 404),
         "  DEL-RSP:R=01020304h C=80030022h"},
        {makeEvent(EVENT_LOCAL_RESULT_FIRST + 7, 0x01, 0x8000, 0x0A0B0C0Du, 1, 200),
         " RELR-RSP:R=0a0b0c0dh C=80000001h"},
        {makeEvent(EVENT_TIMER, 0, 5, 3), " TIMERM    :P=5 T=3"},
        {makeEvent(EVENT_TIMER, 0, 0x8002, 15), " TIMERM    :C=32770 T=15"},
        {makeEvent(EVENT_REMOTE_LATTICE_DISCONNECTED, 0, 0, 7), " LTDISC    :ltId=7"},
        {makeEvent(EVENT_LOCAL_CLIENT_REMOVED, 0, 0x8004, 0), " CLIREM    :localClient=32772"},
        {makeEvent(EVENT_LOCAL_RESOURCE_UNAVAILABLE, 0, 0x8004, 0x01020304u),
         " RESUNA    :01020304h"},
        {makeEvent(9, 0, 0, 0), " UNKOWN    : 9"},
        {makeEvent(EVENT_CRITICAL_MESSAGE, 0, 9 << 8, 0), "Message deserialization failed"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the lines of earlier events out of front() and back().
        DebugCapture capture;
        DecodedEventData decoded;
        decodeEvent(c.event, 2, decoded);
        CrashDumpMessageHandler().log(decoded);
        const auto lines = capture.take();
        ASSERT_FALSE(lines.empty()) << c.line;
        // The event's own line is expected last, because an unknown type first logs a warning;
        // type 9 gives both.
        EXPECT_EQ("LTMAIN ERR: " + c.line + "\n", lines.back());
        if (c.event.mType == 9) {
            EXPECT_EQ("LTMAIN WRN: Received unknown event: 9\n", lines.front());
        }
    }
}

TEST(DiagnosticsTest, FailedChecksNameFileLineAndResult) {
    LtSetSystemEventLogging(API, 1);
    const std::string name = getResultString(404);
    DebugCapture capture;
    // With a message the fourth argument is left out of the position. Without one it appears as
    // 12/3, unless it is 0.
    LtDebugCheckFail(404, "/src/a.cpp", 12, 3, "no route");
    LtDebugCheckFail(404, "/src/a.cpp", 12, 3, nullptr);
    LtDebugCheckFail(404, "/src/a.cpp", 12, 0, nullptr);
    const std::vector<std::string> expected = {"LTAPI WRN: /src/a.cpp(12): no route " + name + "\n",
                                               "LTAPI WRN: /src/a.cpp(12/3): " + name + "\n",
                                               "LTAPI WRN: /src/a.cpp(12): " + name + "\n"};
    EXPECT_EQ(expected, capture.take());
    LtSetSystemEventLogging(API, 0);
    LtDebugCheckFail(404, "/src/a.cpp", 12, 0, nullptr);
    // take() still returns the three earlier lines, so an unchanged count shows that the last call
    // added nothing.
    EXPECT_EQ(expected.size(), capture.take().size()) << "warnings of API are off";
}

TEST(DiagnosticsTest, QueueInformationCoversEveryContextAndTheCommunicationContext) {
    ASSERT_EQ(lattice::initialize("DIAG0001", Config()), 200u);
    LtEvent timer = makeEvent(EVENT_TIMER, 0, 0x8001, 0);
    ASSERT_EQ(
        Lattice::getInstance().getExecutionContextById(kKdxTest)->getEventProcessor().dispatch(
            timer, 0, false),
        202u);
    onContext(kKdxTest, [] {});  // after the event was handled

    EventQueueInfo infos[16];
    const std::uint16_t n = copyEventQueueInfos(infos, DISPATCH_NON_CRITICAL);
    // The four built-in contexts sit at the index of their id. The communication context follows
    // in slot 4, although its own number is 15.
    ASSERT_EQ(5, n);
    const char* names[] = {"application", "kdx", "kdxtest", "syncclient"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i], static_cast<const char*>(PointerWrapperHelper::get(infos[i].name)));
        EXPECT_EQ(32, infos[i].size);
        EXPECT_EQ(0u, infos[i].used);
    }
    // The handled timer no longer shows in used but stays in total. The empty call that waited for
    // it is not counted, and kdx received no event.
    EXPECT_EQ(1u, infos[kKdxTest].total);
    EXPECT_EQ(0u, infos[kKdx].total);
    EXPECT_STREQ(Lattice::getInstance().getExecutionContext(15)->getName(),
                 static_cast<const char*>(PointerWrapperHelper::get(infos[4].name)));
    for (int i = 0; i < n; ++i) {
        PointerWrapperHelper::overwrite(infos[i].name, nullptr);
    }
    ASSERT_EQ(5, copyEventQueueInfos(infos, DISPATCH_CRITICAL));
    EXPECT_EQ(24, infos[0].size);
    for (int i = 0; i < n; ++i) {
        PointerWrapperHelper::overwrite(infos[i].name, nullptr);
    }
    lattice::shutdown();
}

// The process codec finds structure types through the running instance's tree.
TEST(DiagnosticsTest, StructuresOfMountedMetadataTravelThroughTheInstancesTree) {
    ASSERT_EQ(lattice::initialize("DIAG0002", Config()), 200u);
    MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t properties[] = {
        builder.addProperty(builder.addString("a"), UINT32, true, true),
        builder.addProperty(builder.addString("b"), UINT8, true, true)};
    const std::uint16_t type = builder.addNamedDataType(
        builder.addString("Pair"),
        builder.addStructureDataType(builder.addPropertyList(2, properties)));
    const std::uint16_t root = builder.addRoot();
    builder.addResource(builder.addString("pair"), kKdx, root, kNone, 0, kNone);
    auto map = builder.finish();
    ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *map), 200u);

    // Memory image of Pair: a takes four bytes at offset 0, b one byte at offset 4, and the last
    // three bytes are padding.
    alignas(8) std::uint8_t image[8] = {};
    const std::uint32_t a = 1234;
    std::memcpy(image, &a, 4);
    image[4] = 7;
    const Value value(type, Value::kLocalFlags, 0, image);
    FrameArea frame;
    // Writing starts at offset 8 of the frame, so the payload length is the position less 8 and
    // decoding starts at frame.at(8).
    protocol_v9::Serializer serializer(frame.bytes, sizeof frame.bytes, 8);
    ASSERT_TRUE(serializer.serializeValue(value, false));
    {
        Value decoded;
        std::uint32_t consumed = 0;
        ASSERT_TRUE(protocol_v9::Deserializer::deserializeValue(
            decoded, frame.at(8), serializer.getPosition() - 8, consumed));
        const auto* copy = static_cast<const std::uint8_t*>(decoded.deserialize());
        ASSERT_NE(nullptr, copy);
        std::uint32_t decodedA = 0;
        std::memcpy(&decodedA, copy, 4);
        EXPECT_EQ(1234u, decodedA);
        EXPECT_EQ(7, copy[4]);
        // The decoded structure is given up while the instance still runs, and the block ends the
        // life of the value before shutdown too.
        decoded.cleanDeserializedStructure();
    }
    lattice::shutdown();
    // A length of 0 means the type could not be resolved, even though map itself is still alive at
    // this point.
    EXPECT_EQ(0u, protocol_v9::MetadataStructureCodec::processInstance().getSerializationLength(
                      8, image, type))
        << "the tree is handed back before it goes";
}

}  // namespace
}  // namespace lattice::test
