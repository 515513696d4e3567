#pragma once

// Draws descriptor sets, messages and client values from a fuzzer's bytes, so that a few bytes
// make a descriptor graph (groups of groups, members listed many times, long paths, large
// modifiers, named arrays sharing one item, redefinitions between data chunks) that random
// bytes would almost never spell. Every choice takes one byte or two; past the input's end
// every choice is 0, so a short input is a small, plain set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kbem/KflDescriptor.h"

namespace fuzzkbem {

using BKFL::kKbemVersion0102;
using BKFL::kKbemVersion0112;
using BKFL::kKbemVersion0113;
using BKFL::KflDescriptor;

// Takes choices from the front of the input.
class Draw {
public:
    Draw(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    bool flag() { return byte() & 1; }
    // 0 .. n-1 (n at most 65536).
    uint32_t below(uint32_t n) {
        if (n <= 1) return 0;
        uint32_t v = byte();
        if (n > 256) v |= uint32_t(byte()) << 8;
        return v % n;
    }
    // A count that is mostly small and sometimes large: up to `most`.
    uint32_t count(uint32_t most) {
        uint8_t kind = byte();
        if (kind < 192) return std::min<uint32_t>(kind % 8, most);
        return std::min<uint32_t>(below(65536), most);
    }
    std::string bytes(size_t n) {
        n = std::min(n, left());
        std::string out(reinterpret_cast<const char*>(mData + mPos), n);
        mPos += n;
        return out;
    }
    std::string rest() { return bytes(left()); }
    size_t left() const { return mSize - mPos; }
    size_t size() const { return mSize; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Limits that keep one input's honest work small: a decode or encode that stays slow within
// them spends more than its bytes pay for. A message of kMaxMessage bytes of plain values takes
// well under the short campaign's second on every road together, under AddressSanitizer, at
// the speed a real move must decode at (32 MiB in 2 s).
constexpr size_t kMaxMessage = 256 * 1024;
// The message and the client's text an input draws grow with the input: kMessagePerInputByte
// bytes for each of its bytes past a floor, up to kMaxMessage. Under AddressSanitizer the
// slowest drawn shapes cost about 8 us a message byte over all roads together, besides what the
// decoders' floors allow a short message (up to ~0.6 s over the six decodes of one input), so a
// 4 kB input draws at most 17 kB (about 0.15 s more), and inputs of 64 kB and more reach
// kMaxMessage.
constexpr size_t kMessagePerInputByte = 4;
constexpr size_t kMessageFloor = 1024;
inline size_t messageLimit(size_t inputBytes) {
    return inputBytes >= (kMaxMessage - kMessageFloor) / kMessagePerInputByte
               ? kMaxMessage
               : kMessageFloor + kMessagePerInputByte * inputBytes;
}
constexpr uint32_t kMaxRepeat = 1 << 14;
constexpr uint16_t kMaxIds = 60000;
// The first byte of an encoder target's input that has the rest draw its registry. No kept input
// of those targets starts with it, so what they meant stays as it was.
constexpr uint8_t kDrawnRegistry = 0xD5;

struct DrawnSet {
    uint32_t version = kKbemVersion0113;
    // Descriptor chunks and data chunks in the order of the message (id 0: a descriptor,
    // whose payload starts with its own id).
    std::vector<std::pair<uint16_t, std::string>> chunks;
    // Payloads of the descriptor chunks, in order: what a registry made for an encoder holds.
    std::vector<std::string> descriptors;
    // Value paths (dotted) and the ids that were defined.
    std::vector<std::string> paths;
    std::vector<uint16_t> ids;
    size_t bytes = 8;
    // The most bytes the message may take (messageLimit of the input).
    size_t limit = kMaxMessage;
};

inline const char* versionText(uint32_t v) {
    return v == kKbemVersion0102 ? "0102" : v == kKbemVersion0112 ? "0112" : "0113";
}

namespace detail {

inline const char* const kParts[] = {"Samples", "Sample", "a", "x", "b", "Header", "Lap",
                                     "Laps",    "G",      "k", "HR", "Time", "Log", "R-R"};
inline const char* const kFormats[] = {
    "uint8", "uint16", "uint32", "uint64", "int8",   "int16", "int32", "int64",  "float32",
    "float64", "utf8", "bool",   "d0",     "dint8",  "duint8", "dint16", "dfloat32",
    "enum:0=A,1=B", "utc32", "utc64", "local64", "time64", "none"};
inline const char* const kFormatOptions[] = {"", "", "", ",nill=255", ",prec=1", ",baseonly",
                                             ",nill=none", ",nill"};

inline std::string idText(uint16_t id) { return std::to_string(id); }

class Builder {
public:
    Builder(Draw& d, DrawnSet& s) : d(d), s(s) {}

    // The path a descriptor's text names (up to a '[' or a line's end), "" for none.
    std::string pathOf(uint16_t id) const {
        auto it = pathById.find(id);
        return it == pathById.end() ? std::string() : it->second;
    }

    void descriptor(uint16_t id, const std::string& text) {
        if (text.compare(0, 5, "<PTH>") == 0)
            pathById[id] = text.substr(5, text.find_first_of("[\n") - 5);
        std::string payload{char(id & 0xFF), char(id >> 8)};
        payload += text;
        add(0, payload);
        s.descriptors.push_back(payload);
        if (!known[id]) {
            known[id] = true;
            s.ids.push_back(id);
        }
    }

    void add(uint16_t id, const std::string& payload) {
        size_t size = (id >= 255 ? 3 : 1) + (payload.size() >= 255 ? 5 : 1) + payload.size();
        if (s.bytes + size > s.limit) {
            full = true;
            return;
        }
        s.bytes += size;
        s.chunks.emplace_back(id, payload);
    }

    // A new id, or now and then one already defined (a redefinition).
    uint16_t newId() {
        if (!s.ids.empty() && d.byte() >= 224) return oldId();
        if (next >= kMaxIds) return oldId();
        return next++;
    }
    uint16_t oldId() { return s.ids.empty() ? 1 : s.ids[d.below(uint32_t(s.ids.size()))]; }

    std::string part() { return kParts[d.below(sizeof kParts / sizeof *kParts)]; }

    // Dotted parts with now and then a '+' mark; or one part many times over.
    std::string path(bool samples) {
        std::string p = samples ? "Samples" : part();
        uint8_t shape = d.byte();
        if (shape >= 240) {
            uint32_t n = 1 + d.count(kMaxRepeat);
            std::string q = part();
            for (uint32_t i = 0; i < n; ++i) p += "." + q;
            return p;
        }
        uint32_t n = shape % 4;
        for (uint32_t i = 0; i < n; ++i) {
            const char* mark = d.byte() >= 230 ? "+" : ".";
            p += mark + part();
        }
        return p;
    }

    std::string format() {
        std::string f = kFormats[d.below(sizeof kFormats / sizeof *kFormats)];
        f += kFormatOptions[d.below(sizeof kFormatOptions / sizeof *kFormatOptions)];
        return f;
    }

    std::string modifier() {
        uint8_t shape = d.byte();
        if (shape < 160) return "";
        if (shape < 240) return "<MOD>x/10,y*10\n";
        if (shape < 248) {
            // A modifier of many nodes in a row.
            uint32_t n = 1 + d.count(kMaxRepeat);
            std::string m = "<MOD>x";
            for (uint32_t i = 0; i < n; ++i) m += (i % 2 ? "*1" : "+0");
            return m + ",y\n";
        }
        // A balanced modifier of 2^depth leaves.
        return "<MOD>" + balanced(d.below(15)) + ",y\n";
    }

    static std::string balanced(uint32_t depth) {
        if (depth == 0) return "x";
        std::string half = balanced(depth - 1);
        return "(" + half + "+" + half + ")";
    }

    // Plain values, as a watch's registry mostly is.
    void pathDescriptor() {
        uint16_t id = newId();
        bool samples = d.byte() < 96;
        std::string p = path(samples);
        std::string f = format();
        std::string m = modifier();
        descriptor(id, "<PTH>" + p + "\n<FRM>" + f + "\n" + m);
        std::string dotted = p;
        std::replace(dotted.begin(), dotted.end(), '+', '.');
        if (s.paths.size() < 64) s.paths.push_back(dotted);
    }

    std::string members(uint32_t n) {
        std::string m;
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t id = oldId();
            m += (i ? "," : "") + idText(id);
        }
        return m;
    }

    // A group of drawn members, or of one member listed many times.
    void group() {
        uint16_t id = newId();
        if (d.flag()) {
            uint32_t n = 1 + d.count(16);
            descriptor(id, "<GRP>" + members(n) + "\n");
            return;
        }
        std::string one = idText(oldId());
        uint32_t n = 1 + d.count(kMaxRepeat);
        std::string m;
        for (uint32_t i = 0; i < n; ++i) m += (i ? "," : "") + one;
        descriptor(id, "<GRP>" + m + "\n");
    }

    // Groups each listing the one below k times, over a member the last one drew.
    void nestedGroups() {
        uint16_t below = oldId();
        uint32_t depth = 1 + d.count(80);
        uint32_t k = 2 + d.below(2);
        for (uint32_t i = 0; i < depth && !full; ++i) {
            uint16_t id = next < kMaxIds ? next++ : oldId();
            std::string m;
            for (uint32_t j = 0; j < k; ++j) m += (j ? "," : "") + idText(below);
            descriptor(id, "<GRP>" + m + "\n");
            below = id;
        }
    }

    // The arrays of 1.12 (opening, separator, closing) or of 1.13 (named, by an item's id or
    // name), now and then many named arrays sharing one item.
    void arrays() {
        switch (d.below(5)) {
            case 0:
                for (const char* text : {"<PTH>[\n<FRM>uint16\n", "<PTH>,\n", "<PTH>]\n"}) {
                    uint16_t id = newId();
                    descriptor(id, text);
                }
                break;
            case 1: {
                std::string name = d.byte() < 128 ? std::string("Samples") : part();
                uint16_t id = newId();
                uint16_t item = oldId();
                descriptor(id, "<PTH>" + name + "[&" + idText(item) + "\n<FRM>uint16\n");
                break;
            }
            case 2: {
                uint16_t id = newId();
                std::string p = path(false);
                std::string item = part();
                descriptor(id, "<PTH>" + p + "[" + item + "\n<FRM>uint16\n");
                break;
            }
            case 3: {
                // Many links at one node: arrays of many names sharing one item, one name over
                // many items (the defined ids in turn), a chain, each the next one's item, or
                // the defined paths in turn over one item.
                uint32_t shape = d.below(4);
                uint16_t item = oldId();
                std::string name = part();
                uint32_t n = 1 + d.count(kMaxRepeat);
                size_t start = s.ids.size();
                for (uint32_t i = 0; i < n && !full; ++i) {
                    uint16_t id = next < kMaxIds ? next++ : oldId();
                    std::string path = shape == 1 ? name : name + std::to_string(i);
                    if (shape == 1) item = s.ids[(start + i) % s.ids.size()];
                    // Links from the paths already defined, in turn, to one item.
                    if (shape == 3) path = pathOf(s.ids[(start + i) % s.ids.size()]);
                    descriptor(id, "<PTH>" + path + "[&" + idText(item) + "\n<FRM>uint16\n");
                    if (shape == 2) item = id;
                }
                break;
            }
            default:
                for (const char* text : {"<PTH>]\n", "<PTH>,\n"}) {
                    uint16_t id = newId();
                    descriptor(id, text);
                }
                break;
        }
    }

    void aliasOrReference() {
        uint32_t kind = d.below(4);
        uint16_t id = newId();
        switch (kind) {
            case 0: {
                std::string name = part();
                std::string alias = part();
                descriptor(id, "<PTH>" + name + "{" + alias + "\n");
                uint16_t closing = newId();
                descriptor(closing, "<PTH>}\n<FRM>uint8\n");
                break;
            }
            case 1: {
                std::string f = format();
                uint16_t target = oldId();
                descriptor(id, "<FRM>" + f + "\n<REF>" + idText(target) + "\n");
                break;
            }
            case 2: {
                uint16_t target = oldId();
                std::string m = modifier();
                descriptor(id, "<FRM>dint8\n<DELTAREF>" + idText(target) + "\n" + m);
                break;
            }
            default:
                descriptor(id, d.flag() ? "<QRY>\n<PTH>Query.Q\n" : "");
                break;
        }
    }

    // Data: one chunk of a defined id, now and then many times over.
    void data() {
        uint16_t id = oldId();
        std::string payload = d.bytes(d.below(40));
        uint32_t n = d.byte() >= 200 ? 1 + d.count(kMaxRepeat) : 1;
        for (uint32_t i = 0; i < n && !full; ++i) add(id, payload);
    }

    Draw& d;
    DrawnSet& s;
    std::map<uint16_t, std::string> pathById;
    std::vector<bool> known = std::vector<bool>(65536);
    uint16_t next = 1;
    bool full = false;
};

}  // namespace detail

// Draws a version, then up to `steps` descriptor or data steps.
inline DrawnSet drawSet(Draw& d, uint32_t steps) {
    DrawnSet s;
    s.limit = messageLimit(d.size());
    uint8_t v = d.byte() % 4;
    s.version = v == 0 ? kKbemVersion0102 : v == 1 ? kKbemVersion0112 : kKbemVersion0113;
    detail::Builder b(d, s);
    // Most sets start from a value under Samples, which the timeline check looks for.
    b.descriptor(b.next++, "<PTH>Samples.a\n<FRM>uint8\n");
    s.paths.push_back("Samples.a");
    uint32_t n = 1 + d.below(steps);
    for (uint32_t i = 0; i < n && d.left() > 0 && !b.full; ++i) {
        switch (d.byte() % 8) {
            case 0:
            case 1: b.pathDescriptor(); break;
            case 2: b.group(); break;
            case 3: b.nestedGroups(); break;
            case 4: b.arrays(); break;
            case 5: b.aliasOrReference(); break;
            default: b.data(); break;
        }
    }
    return s;
}

// The whole message: header, then every chunk in order.
inline std::vector<uint8_t> message(const DrawnSet& s) {
    const std::string head = std::string("KBEM") + versionText(s.version);
    std::vector<uint8_t> m;
    m.reserve(s.bytes);
    m.assign(head.begin(), head.end());
    for (const auto& [id, payload] : s.chunks) {
        if (id >= 255) {
            m.push_back(0xFF);
            m.push_back(uint8_t(id & 0xFF));
            m.push_back(uint8_t(id >> 8));
        } else {
            m.push_back(uint8_t(id));
        }
        if (payload.size() >= 255) {
            m.push_back(0xFF);
            for (int i = 0; i < 4; ++i) m.push_back(uint8_t(payload.size() >> (8 * i)));
        } else {
            m.push_back(uint8_t(payload.size()));
        }
        m.insert(m.end(), payload.begin(), payload.end());
    }
    return m;
}

// A registry as an encoder would hold it: the set's descriptors in order, refused ones left out
// (a descriptor the codec cannot read ends the registry's growth there, as a message would).
inline std::shared_ptr<KflDescriptor> registry(const DrawnSet& s) {
    auto r = std::make_shared<KflDescriptor>();
    r->setVersion(s.version);
    for (const std::string& p : s.descriptors) {
        try {
            r->parseDescriptor(reinterpret_cast<const unsigned char*>(p.data()), p.size());
        } catch (const KbemException&) {
            break;
        }
    }
    return r;
}

// Client values over the set's paths: a tree of drawn paths with drawn leaves, now and then
// an array of many copies of it, as JSON text or as KFL XML text.
struct ValueTree {
    std::map<std::string, ValueTree> children;
    std::string leaf;
};

// Deeper than any path the codec takes (1,024 bytes), shallow enough for the text's writers.
constexpr size_t kMaxValueDepth = 600;

inline ValueTree drawValues(Draw& d, const DrawnSet& s) {
    ValueTree root;
    uint32_t n = 1 + d.below(8);
    for (uint32_t i = 0; i < n && !s.paths.empty(); ++i) {
        const std::string& p = s.paths[d.below(uint32_t(s.paths.size()))];
        ValueTree* t = &root;
        size_t start = 0;
        for (size_t depth = 0; start <= p.size() && depth < kMaxValueDepth; ++depth) {
            size_t dot = p.find('.', start);
            if (dot == std::string::npos) dot = p.size();
            t = &t->children[p.substr(start, dot - start)];
            start = dot + 1;
        }
        uint8_t kind = d.byte();
        t->leaf = kind < 128 ? std::to_string(kind) : kind < 200 ? "\"t\"" : "1.5";
    }
    return root;
}

inline void jsonOf(const ValueTree& t, std::string& out) {
    if (t.children.empty()) {
        out += t.leaf.empty() ? "1" : t.leaf;
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, child] : t.children) {
        if (!first) out += ',';
        first = false;
        out += '"' + key + "\":";
        jsonOf(child, out);
    }
    out += '}';
}

inline void xmlOf(const ValueTree& t, std::string& out) {
    for (const auto& [key, child] : t.children) {
        out += '<' + key + '>';
        if (child.children.empty()) {
            std::string leaf = child.leaf == "\"t\"" ? "t" : child.leaf.empty() ? "1" : child.leaf;
            out += leaf;
        } else {
            xmlOf(child, out);
        }
        out += "</" + key + '>';
    }
}

// JSON text: the tree, or an array of `copies` of it, within `most` bytes or one copy.
inline std::string clientJson(const ValueTree& t, uint32_t copies, size_t most = kMaxMessage) {
    std::string one;
    jsonOf(t, one);
    if (copies <= 1) return one;
    std::string out = "[";
    for (uint32_t i = 0; i < copies && out.size() < most; ++i) out += (i ? "," : "") + one;
    return out + "]";
}

inline std::string clientXml(const ValueTree& t, uint32_t copies, size_t most = kMaxMessage) {
    std::string one;
    xmlOf(t, one);
    if (copies <= 1) return one;
    std::string out = "<Log>";
    for (uint32_t i = 0; i < copies && out.size() < most; ++i) out += one;
    return out + "</Log>";
}

// What an encoder target encodes. A first byte of kDrawnRegistry has the next bytes draw the
// registry, the chunk size and either values over its paths (written by `textOf`) or the
// client's text as it stands (`textOf(values, copies, most)`: at most `most` bytes, the
// messageLimit of the input); any other first byte picks one of the `fixed` registries and a
// chunk size, and the rest is the client's text. `size` is at least 1.
struct EncoderInput {
    std::shared_ptr<KflDescriptor> registry;
    std::string text;
    unsigned long maxChunk = 0;
};

template <typename Fixed, typename TextOf>
EncoderInput encoderInput(const uint8_t* data, size_t size, const Fixed& fixed, TextOf textOf) {
    EncoderInput in;
    if (data[0] == kDrawnRegistry) {
        Draw draw(data + 1, size - 1);
        DrawnSet set = drawSet(draw, 32);
        in.registry = registry(set);
        uint8_t choice = draw.byte();
        in.maxChunk = choice >= 128 ? 16 + choice % 64 : 0;
        if (choice & 1) {
            ValueTree values = drawValues(draw, set);
            // The copies grow the text with the input, as the shape target's message does.
            in.text = textOf(values, 1 + draw.count(4096), messageLimit(size));
        } else {
            in.text = draw.rest();
        }
    } else {
        in.registry = fixed[data[0] % fixed.size()];
        in.text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        in.maxChunk = data[0] >= 128 ? 16 + data[0] % 32 : 0;
    }
    return in;
}

}  // namespace fuzzkbem
