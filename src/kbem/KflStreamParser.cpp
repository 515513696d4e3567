/*
 * Walks a KBEM message: an 8-byte header, then chunks that are either descriptors (id 0) or data
 * read through the descriptor registered under their id. parse takes the header once and then
 * calls parseChunk until the buffer is used up or a chunk cannot be read. An unreadable chunk
 * makes parse put the position back at that chunk's first byte, so a later call with more bytes
 * can read it again. The registry belongs to the decoder and is looked up anew for each chunk, so
 * a descriptor affects only the data after it.
 */
#include "kbem/KflStreamParser.h"

#include <cstring>

#include "kbem/DecoderBase.h"
#include "kbem/KbemLog.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/KflStreamParser";

}  // namespace

KflStreamParser::KflStreamParser(bool descriptorsOnly) : mDescriptorsOnly(descriptorsOnly) {}

uint64_t KflStreamParser::parse(DecoderBase& decoder, DataBuffer& buffer, bool complete) {
    if (buffer.position > buffer.size) buffer.position = buffer.size;
    if (!mHeaderParsed) {
        if (buffer.size - buffer.position < 8) {
            if (complete) throw KbemException("KflStreamParser::parse: unexpected end of message");
            return 0;
        }
        const unsigned char* header = buffer.data + buffer.position;
        buffer.position += 8;
        if (std::memcmp(header, "KBEM", 4) != 0)
            throw KbemException("KflStreamParser::parse: unknown message");
        // The version is big-endian, unlike the chunk headers: bytes 0, 1, 0, 13 give 0x0001000D.
        uint32_t version = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 |
                           uint32_t(header[6]) << 8 | uint32_t(header[7]);
        decoder.mVersion = version;
        if (auto registry = decoder.registryRef().lock()) registry->setVersion(version);
        mHeaderParsed = true;
    }
    // bound: each chunk read advances the position by its header at least
    while (buffer.position != buffer.size) {
        uint64_t start = buffer.position;
        if (!parseChunk(decoder, buffer, complete)) {
            buffer.position = start;
            return start;
        }
    }
    return buffer.position;
}

KflStreamParser::ChunkHeader KflStreamParser::parseChunkHeader(DataBuffer& buffer) {
    auto left = [&] { return buffer.position < buffer.size ? buffer.size - buffer.position : 0; };
    auto byte = [&] { return buffer.data[buffer.position++]; };
    ChunkHeader h;
    if (left() < 1) return {};
    unsigned id = byte();
    // 255 marks a longer field, low byte first: id bytes 255, 44, 1 give 44 + 256 = 300. The size
    // below works alike with four bytes.
    if (id == 255) {
        if (left() < 2) return {};
        id = byte();
        id |= unsigned(byte()) << 8;
    }
    if (left() < 1) return {};
    uint32_t size = byte();
    if (size == 255) {
        if (left() < 4) return {};
        size = 0;
        // bound: four bytes
        for (int i = 0; i < 4; ++i) size |= uint32_t(byte()) << (8 * i);
    }
    h.id = static_cast<uint16_t>(id);
    h.size = size;
    return h;
}

bool KflStreamParser::parseChunk(DecoderBase& decoder, DataBuffer& buffer, bool complete) {
    const uint64_t start = buffer.position;
    ChunkHeader h = parseChunkHeader(buffer);
    uint64_t left = buffer.position < buffer.size ? buffer.size - buffer.position : 0;
    if (h.id == 0 && h.size == 0) {
        if (left > 0)
            KBEM_LOG(LOG_LEVEL_ERROR, "KflStreamParser::parseChunk: Corrupt chunk header");
        else if (complete)
            KBEM_LOG(LOG_LEVEL_ERROR, "KflStreamParser::parseChunk: Failed to read chunk header");
        return false;
    }
    const unsigned char* payload = nullptr;
    if (h.size != 0) {
        if (left < h.size) {
            if (complete)
                KBEM_LOG(LOG_LEVEL_ERROR, "KflStreamParser::parseChunk: Not enough data to read");
            // The position is already past the chunk header here; parse rewinds it.
            return false;
        }
        payload = buffer.data + buffer.position;
        buffer.position += h.size;
    }
    std::shared_ptr<KflDescriptor> registry = decoder.registryRef().lock();
    // What the decoder may spend on a chunk is earned by its bytes before it reads them.
    const uint64_t chunkBytes = buffer.position - start;
    // Size is nonzero here, since id 0 with size 0 was turned away above, so payload is not null.
    if (h.id == 0) {
        decoder.earn(chunkBytes);
        decoder.handleDescriptor(payload, h.size);
        return true;
    }
    // Data chunks clear this even when they are then skipped; descriptor chunks leave it alone.
    mNoDataChunks = false;
    if (mDescriptorsOnly) return true;
    // Holding the shared pointer keeps the descriptor alive while the decoder uses the raw one.
    DescriptorPtr d = registry ? registry->getDescriptor(h.id) : nullptr;
    if (!d) {
        KBEM_LOG(LOG_LEVEL_INFO, "KflStreamParser::parseChunk: unknown chunk id: %d, skipping",
                 h.id);
        return true;
    }
    decoder.earn(chunkBytes);
    if (h.size == 0) {
        decoder.handleChunk(d.get(), nullptr, 0);
        return true;
    }
    size_t offset = 0;
    // A payload may hold several values: 12 bytes taken 4 at a time make three calls. A call that
    // uses 0 bytes drops the rest, as the loop would otherwise never end.
    while (offset < h.size) {
        decoder.meter().charge();
        size_t used = decoder.handleChunk(d.get(), payload + offset, h.size - offset);
        offset += used == 0 ? h.size - offset : used;
    }
    return true;
}

}  // namespace BKFL
