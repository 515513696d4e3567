// Stream GETs and PUTs of files through the client against the device simulator's file system.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lattice/client/Base64.h"
#include "lattice/client/SimulatorClientFixture.h"
#include "lattice/client/StreamValue.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "SimFileSystem.h"
#include "support/LogCapture.h"

namespace ltclient {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kStream[] = "/Dev/FileSystem/Stream";
// Bytes of one part the simulator answers.
constexpr std::uint32_t kPart = lattice::peer::SimFileSystem::kPartSize;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    }
    return bytes;
}

std::string readParameters(const std::string& name, std::int64_t offset) {
    return R"({"FileName": ")" + name + R"(", "offset": )" + std::to_string(offset) + "}";
}

ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

class StreamRequestTest : public test::SimulatorClientFixture {
protected:
    void writeDeviceFile(const std::string& name, const Bytes& bytes) {
        std::ofstream out(fsRoot() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    Bytes deviceFile(const std::string& name) {
        std::ifstream in(fsRoot() / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Reads a device file in parts into buffer, each part asked at the offset reached (the
    // buffer's own bytes before the request do not count on the device); the offsets the
    // callback saw go into offsets.
    KDX::Status readFile(const std::string& name, Bytes& buffer,
                         std::vector<std::uint32_t>& offsets, bool keepPartial = false) {
        const std::size_t held = buffer.size();
        return mClient->streamResourceRequest(
            Operation::GET, devicePath(kStream), readParameters(name, 0), buffer, 10000,
            [&offsets, held, name](StreamCallback::Input offset) {
                offsets.push_back(offset);
                return readParameters(name, offset - held);
            },
            keepPartial);
    }
};

TEST_F(StreamRequestTest, AFileReadInPartsArrivesWholeBehindTheBuffersBytes) {
    struct Case {
        std::size_t fileSize;
        std::size_t held;
    };
    // Three parts; the same behind bytes already in the buffer; a file of many parts.
    const Case cases[] = {{2 * kPart + 188, 0}, {2 * kPart + 188, 5}, {40000, 0}};
    for (const Case& c : cases) {
        const Bytes file = pattern(c.fileSize, static_cast<std::uint8_t>(c.held));
        writeDeviceFile("log.bin", file);
        Bytes buffer = pattern(c.held, 99);
        Bytes expected = buffer;
        expected.insert(expected.end(), file.begin(), file.end());
        std::vector<std::uint32_t> offsets;
        EXPECT_EQ(readFile("log.bin", buffer, offsets), 200) << c.fileSize;
        EXPECT_EQ(buffer, expected) << c.fileSize;
        std::vector<std::uint32_t> expectedOffsets;
        for (std::size_t done = kPart; done < c.fileSize; done += kPart) {
            expectedOffsets.push_back(static_cast<std::uint32_t>(c.held + done));
        }
        EXPECT_EQ(offsets, expectedOffsets) << c.fileSize;
    }
}

TEST_F(StreamRequestTest, AStreamThatFailsKeepsItsPartsOnlyWithKeepPartial) {
    const Bytes file = pattern(3 * kPart + 10, 1);
    writeDeviceFile("log.bin", file);
    struct Case {
        bool keepPartial;
        // What the callback answers after the second part.
        const char* second;
        int status;
    };
    const Case cases[] = {
        {true, R"({"FileName": "log.bin", "offset": 99999})", 416},
        {false, R"({"FileName": "log.bin", "offset": 99999})", 416},
        // Text that is no JSON would ask for the same part again and again: the stream ends.
        {true, "offset=512", 400},
        {false, "{\"FileName\": ", 400},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        const Bytes before{7, 7, 7};
        Bytes buffer = before;
        int calls = 0;
        const KDX::Status status = mClient->streamResourceRequest(
            Operation::GET, devicePath(kStream), readParameters("log.bin", 0), buffer, 10000,
            [&calls, &c](StreamCallback::Input offset) -> std::string {
                return ++calls == 2 ? c.second : readParameters("log.bin", offset - 3);
            },
            c.keepPartial);
        EXPECT_EQ(static_cast<int>(status), c.status) << c.second;
        EXPECT_EQ(calls, 2) << c.second;
        Bytes expected = before;
        if (c.keepPartial) {
            expected.insert(expected.end(), file.begin(), file.begin() + 2 * kPart);
        }
        EXPECT_EQ(buffer, expected) << c.second << " " << c.keepPartial;
        EXPECT_EQ(log.has(LOG_LEVEL_ERROR,
                          std::string("handleGetStreamResult invalid contract: ") + c.second),
                  c.status == 400)
            << c.second;
    }
}

TEST_F(StreamRequestTest, AFileWrittenInPartsReadsBackWhole) {
    // Parts that fit one message, and parts that travel as a stream of several.
    for (const std::size_t partSize : {std::size_t{200}, std::size_t{3000}}) {
        const std::string name = "up" + std::to_string(partSize) + ".bin";
        const Bytes file = pattern(5 * partSize, static_cast<std::uint8_t>(partSize));
        for (std::size_t offset = 0; offset < file.size(); offset += partSize) {
            Bytes part(file.begin() + static_cast<std::ptrdiff_t>(offset),
                       file.begin() + static_cast<std::ptrdiff_t>(offset + partSize));
            const Bytes sent = part;
            const std::string body = R"({"FileName": ")" + name + R"(", "offset": )" +
                                     std::to_string(offset) + R"(, "Data": ""})";
            ASSERT_EQ(mClient->streamResourceRequest(Operation::PUT, devicePath(kStream), body,
                                                     part, 5000, nullptr, false),
                      200)
                << partSize << " at " << offset;
            EXPECT_EQ(part, sent) << "a PUT leaves the buffer as it was";
        }
        // A part given as Base64 text instead of the buffer.
        const Bytes tail{0xF0, 0x0D, 0x42};
        const KDX::Response answer = mClient->syncRequest(
            Operation::PUT, devicePath(kStream),
            R"({"FileName": ")" + name + R"(", "offset": )" + std::to_string(file.size()) +
                R"(, "Data": ")" + encodeBase64(tail.data(), tail.size()) + "\"}",
            5000, true);
        ASSERT_EQ(answer.status(), 200) << answer.errorText();
        Bytes expected = file;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(deviceFile(name), expected) << partSize;

        Bytes readBack;
        std::vector<std::uint32_t> offsets;
        EXPECT_EQ(readFile(name, readBack, offsets), 200);
        EXPECT_EQ(readBack, expected) << partSize;
    }
}

TEST_F(StreamRequestTest, AStreamWithoutTargetAnswersItsBytesAsJson) {
    const Bytes file = pattern(100, 4);
    writeDeviceFile("small.bin", file);
    const KDX::Response answer = mClient->syncRequest(
        Operation::GET, devicePath(kStream) + "?FileName=\"small.bin\"", "", 5000, true);
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_EQ(parse(answer.message())["Content"].string_value(),
              encodeBase64(file.data(), file.size()));
}

TEST_F(StreamRequestTest, ByteListsPastTheLengthFieldAreRefusedOnlyWhereTheyBecomeOneValue) {
    // A PUT buffer that one byte list cannot hold is not sent.
    Bytes huge(lattice::ByteStream::kMaxLength + 1, 0x5A);
    EXPECT_EQ(mClient->streamResourceRequest(Operation::PUT, devicePath(kStream),
                                             R"({"FileName": "huge.bin", "Data": ""})", huge, 5000,
                                             nullptr, false),
              413);
    EXPECT_FALSE(std::filesystem::exists(fsRoot() / "huge.bin"));
    EXPECT_EQ(huge.size(), lattice::ByteStream::kMaxLength + 1);

    // Gathered parts: without a target they would become one value and end the stream at
    // the limit; into the caller's buffer they go on.
    const StreamValue full(huge.data(), lattice::ByteStream::kMaxLength);
    const Bytes last{1, 2};
    const StreamValue end(last.data(), last.size());
    for (const bool withTarget : {false, true}) {
        Bytes target;
        OpData op(mClient.get(), 1, Operation::GET, devicePath(kStream), ltjson::Json(), "CLIENT01",
                  0, 3000, true);
        op.streamTarget = withTarget ? &target : nullptr;
        EXPECT_FALSE(mClient->handleGetStreamResult(&op, 100, full.getValue()));
        EXPECT_EQ(mClient->handleGetStreamResult(&op, 100, end.getValue()), !withTarget);
        if (withTarget) {
            EXPECT_TRUE(mClient->handleGetStreamResult(&op, 200, end.getValue()));
            EXPECT_EQ(op.response.status(), 200);
            EXPECT_EQ(target.size(), lattice::ByteStream::kMaxLength + 4);
        } else {
            EXPECT_EQ(op.response.status(), 413);
            EXPECT_EQ(op.streamBuffer.size(), lattice::ByteStream::kMaxLength);
        }
    }
}

// A stream into the caller's buffer ends at the bound with 413, counting what the buffer
// held before; past the bound the fake device would have said "done".
TEST_F(StreamRequestTest, AStreamIntoTheBufferEndsAtTheBound) {
    const Bytes part(lattice::ByteStream::kMaxLength, 0x33);
    const StreamValue big(part.data(), part.size());
    const Bytes small{1};
    const StreamValue one(small.data(), small.size());
    const std::size_t bound = ResourceClient::kMaxStreamTargetLength;
    struct Case {
        const char* what;
        std::size_t held;
        int bigParts;  // 16 MiB parts with 100 before the final one-byte 200
        int status;    // 0: the stream goes on past the parts
    };
    const Case cases[] = {
        {"one part short of the bound", 0, 1, 200},
        {"up to the bound exactly", bound - 2 * part.size() - 1, 2, 200},
        {"one byte past it", bound - 2 * part.size(), 2, 413},
        {"an endless stream", 0, 5, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        Bytes target(c.held, 0x11);
        OpData op(mClient.get(), 1, Operation::GET, "/net/CLIENT01/Dev/FileSystem/Stream",
                  ltjson::Json(), "CLIENT01", 0, 3000, true);
        op.streamTarget = &target;
        op.keepPartial = true;
        int asked = 0;
        bool settled = false;
        for (int i = 0; i < c.bigParts && !settled; ++i, ++asked) {
            settled = mClient->handleGetStreamResult(&op, 100, big.getValue());
        }
        if (!settled) {
            ++asked;
            settled = mClient->handleGetStreamResult(&op, 200, one.getValue());
        }
        ASSERT_TRUE(settled);
        EXPECT_EQ(op.response.status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(target.size(), c.held + c.bigParts * part.size() + 1);
            continue;
        }
        EXPECT_EQ(target.size(), c.held);  // nothing of the stream kept
        EXPECT_LE(asked, 3);
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "byte stream longer than 33554432 bytes"));
    }
}

}  // namespace
}  // namespace ltclient
