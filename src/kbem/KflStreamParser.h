#pragma once

#include <cstddef>
#include <cstdint>

namespace BKFL {

class DecoderBase;

// The parser's input: the caller's bytes and a read position the parser advances.
struct DataBuffer {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
};

// Reads a KBEM message (8-byte header, then chunks) and hands each chunk to a decoder.
class KflStreamParser {
public:
    struct ChunkHeader {
        uint16_t id = 0;
        uint32_t size = 0;
    };

    explicit KflStreamParser(bool descriptorsOnly);

    // Reads the header (once per parser) and then chunks until the buffer is used up or a
    // chunk cannot be read; returns where an unread chunk begins, or the size when all was read.
    uint64_t parse(DecoderBase& decoder, DataBuffer& buffer, bool complete);
    bool parseChunk(DecoderBase& decoder, DataBuffer& buffer, bool complete);
    // Id and size 0 when the header cannot be read; advances past what it read.
    static ChunkHeader parseChunkHeader(DataBuffer& buffer);

    bool mHeaderParsed = false;
    bool mDescriptorsOnly;
    bool mNoDataChunks = true;
};

}  // namespace BKFL
