// An entry of 16 MB per compression method, read through the zip layer's stream in 466-byte
// reads (the chunk a watch pulls), against the compression library decoding the same bytes
// in one call. The ratio is the layer's own cost: buffering, CRC-32 and bounds checks.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/zip/ZipFile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// 16,777,216 bytes. Both benchmarks check their output against this length, so a decoder that
// stops early is reported as an error and not as a fast run.
constexpr std::size_t kSize = 16u << 20;
constexpr std::size_t kChunk = 466;

// A linear congruential generator with a fixed seed, so runs can be compared. The low bits of such
// a generator repeat after short cycles (the lowest just alternates), and callers take small
// remainders such as % 2, so the shift keeps only the top 31 bits.
class Random {
public:
    uint32_t next() {
        mState = mState * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(mState >> 33);
    }

private:
    uint64_t mState = 0x9E3779B97F4A7C15ull;
};

// Firmware-like: runs of repeated code-like words between stretches of noise.
Bytes makeContent() {
    Random random;
    Bytes out;
    out.reserve(kSize);
    // The last run or stretch may pass kSize, by under 420 bytes (20 words of at most 21 bytes);
    // the resize after the loop cuts it off.
    while (out.size() < kSize) {
        if (random.next() % 2) {
            const std::string word = "ldr r" + std::to_string(random.next() % 13) + ", [pc, #" +
                                     std::to_string(random.next() % 4096) + "]\n";
            for (uint32_t n = random.next() % 20 + 1; n > 0; --n) {
                out.insert(out.end(), word.begin(), word.end());
            }
        } else {
            for (uint32_t n = random.next() % 400 + 1; n > 0; --n) {
                out.push_back(static_cast<unsigned char>(random.next()));
            }
        }
    }
    out.resize(kSize);
    return out;
}

Bytes deflate(const Bytes& in) {
    z_stream s{};
    // Negative window bits give raw deflate without zlib's header and checksum, which is how a zip
    // entry holds it. BM_OneCall must inflate with the same setting.
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after the init because it depends on the stream's settings. With that
    // much room a single Z_FINISH call must reach the end of the stream.
    Bytes out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    if (::deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Bytes bzip2(const Bytes& in) {
    // The library's stated worst case: 1% more than the input plus 600 bytes. The call reads size
    // as the capacity and overwrites it with the length written.
    unsigned int size = in.size() + in.size() / 100 + 600;
    Bytes out(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())),
                                 in.size(), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
    }
    out.resize(size);
    return out;
}

lzma_options_lzma lzmaOptions() {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    return options;
}

// Zip's LZMA entry: version, property size, the five property bytes, raw LZMA1 data.
Bytes lzma(const Bytes& in) {
    lzma_options_lzma options = lzmaOptions();
    // The filter holds a pointer to options, so options has to live until the encode below is
    // done. The LZMA_VLI_UNKNOWN entry ends the list.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(in.size() + in.size() / 2 + 4096);
    out[0] = 16, out[1] = 2, out[2] = 5, out[3] = 0;
    uint32_t propsSize = 0;
    lzma_properties_size(&propsSize, &filters[0]);
    lzma_properties_encode(&filters[0], out.data() + 4);
    // The data follows 4 header bytes and 5 property bytes. The encoder starts writing at pos and
    // moves it to the end of the data, so the resize keeps the header too.
    std::size_t pos = 9;
    if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &pos,
                               out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma");
    }
    out.resize(pos);
    return out;
}

// Zip fields are little-endian: put32 of 0x04034b50 writes 50 4b 03 04, the "PK" signature.
void put16(Bytes& b, unsigned v) { b.push_back(v & 0xff), b.push_back(v >> 8); }
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// One entry "image.bin", laid out by hand: local header, data, central record, end record.
Bytes archive(uint16_t method, const Bytes& data, uint32_t crc, uint32_t size) {
    const std::string name = "image.bin";
    Bytes out;
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, method);
    put32(out, 0), put32(out, crc), put32(out, data.size()), put32(out, size);
    put16(out, name.size()), put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    // The end record needs this offset: 30 bytes of fixed header, 9 of name, then the data, so 39
    // + data.size().
    const uint32_t directory = out.size();
    put32(out, 0x02014b50), put16(out, 20), put16(out, 20), put16(out, 0), put16(out, method);
    put32(out, 0), put32(out, crc), put32(out, data.size()), put32(out, size);
    put16(out, name.size()), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // External attributes, then the local header's offset, which is 0 because the entry opens the
    // archive.
    put32(out, 0), put32(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    const uint32_t directorySize = out.size() - directory;
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, 1), put16(out, 1);
    put32(out, directorySize), put32(out, directory), put16(out, 0);
    return out;
}

// Inputs shared by both benchmarks, keyed by zip method number: the compressed bytes for the
// one-call decoders, and archives holding those same bytes for the zip layer.
struct Fixture {
    Bytes content;
    std::map<int, Bytes> compressed;
    std::map<int, std::string> paths;

    Fixture() : content(makeContent()) {
        // Zip's CRC covers the uncompressed bytes, so one value serves all four archives.
        const uint32_t crc = crc32(0, content.data(), content.size());
        compressed[0] = content;
        compressed[8] = deflate(content);
        compressed[12] = bzip2(content);
        compressed[14] = lzma(content);
        const auto dir = std::filesystem::temp_directory_path();
        for (const auto& [method, data] : compressed) {
            const std::string path =
                (dir / ("bench_zip_" + std::to_string(method) + ".zip")).string();
            const Bytes bytes = archive(method, data, crc, content.size());
            // The temporary stream closes at the end of this statement, so the file is complete
            // before a benchmark opens it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            paths[method] = path;
        }
    }
    ~Fixture() {
        for (const auto& [method, path] : paths) std::remove(path.c_str());
    }
};

Fixture& fixture() {
    // Built on first use, which is ahead of the timed loops, so compressing is not measured.
    static Fixture f;
    return f;
}

void BM_ZipStream(benchmark::State& state) {
    const int method = state.range(0);
    auto& f = fixture();
    const auto archive = platform::ZipFile::Open(f.paths.at(method));
    const auto entry = archive ? archive->GetEntry("image.bin") : nullptr;
    if (!entry) return state.SkipWithError("archive not opened");
    char chunk[kChunk];
    for (auto _ : state) {
        // Each iteration needs a new stream, as the last one was read to its end.
        const auto stream = entry->GetDecompressionStream();
        std::uint64_t total = 0;
        while (stream->read(chunk, sizeof chunk)) total += sizeof chunk;
        // The read that hits the end fails but still delivers bytes: after 36,002 full chunks, 284
        // remain and only gcount reports them.
        total += stream->gcount();
        // End-of-file and fail bits are the normal finish here, so only bad() and the total tell
        // an error.
        if (stream->bad() || total != kSize) return state.SkipWithError("short read");
        benchmark::DoNotOptimize(chunk);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OneCall(benchmark::State& state) {
    const int method = state.range(0);
    auto& f = fixture();
    const Bytes& in = f.compressed.at(method);
    Bytes out(kSize);
    for (auto _ : state) {
        bool ok = false;
        if (method == 0) {
            std::memcpy(out.data(), in.data(), kSize);
            ok = true;
        } else if (method == 8) {
            z_stream s{};
            inflateInit2(&s, -MAX_WBITS);
            s.next_in = const_cast<Bytef*>(in.data());
            s.avail_in = in.size();
            s.next_out = out.data();
            s.avail_out = out.size();
            ok = inflate(&s, Z_FINISH) == Z_STREAM_END;
            inflateEnd(&s);
        } else if (method == 12) {
            // Set again in each iteration, since the call replaces the capacity with the decoded
            // length.
            unsigned int size = out.size();
            ok = BZ2_bzBuffToBuffDecompress(
                     reinterpret_cast<char*>(out.data()), &size,
                     reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())), in.size(), 0,
                     0) == BZ_OK;
        } else {
            lzma_options_lzma* options = nullptr;
            lzma_filter filters[] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
            // Allocates the options from the five property bytes; with no allocator given they
            // come from malloc, hence the free below.
            lzma_properties_decode(&filters[0], nullptr, in.data() + 4, 5);
            options = static_cast<lzma_options_lzma*>(filters[0].options);
            std::size_t inPos = 9, outPos = 0;
            const lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, in.data(), &inPos,
                                                       in.size(), out.data(), &outPos, out.size());
            // The return code may differ once the output is exactly full, so the byte count has to
            // confirm a complete decode.
            ok =
                (rc == LZMA_OK || rc == LZMA_STREAM_END || rc == LZMA_BUF_ERROR) && outPos == kSize;
            free(options);
        }
        if (!ok) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts uncompressed bytes, as BM_ZipStream does, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * kSize);
}

// 0 stored, 8 deflate, 12 bzip2, 14 LZMA.
BENCHMARK(BM_ZipStream)->Arg(0)->Arg(8)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCall)->Arg(0)->Arg(8)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
