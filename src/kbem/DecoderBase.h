#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbem/KflDescriptor.h"
#include "kbem/Value.h"
#include "kbem/WorkMeter.h"

namespace BKFL {

// Common base of the KBEM decoders: splits group chunks into their members, reads values of
// every format, resolves differentials against remembered bases, applies modifiers and
// precision, recognises nil values and renders times and enumerations. Where a value goes is
// the subclass's business (addChunk).
//
// Sizes handed to addChunk are the bytes that belong to the value, or -1 inside groups: the
// value then takes its format's own width (a text runs to its zero byte). `available` is
// always the number of bytes readable at `data`, so no read passes the end of the chunk.
class DecoderBase {
public:
    struct OpenArrayData {
        std::string arrayPath;
        std::string descriptorPath;
        std::string itemPath;
        uint16_t descriptorId = 0;
        std::vector<uint16_t> itemGroupIds;
        bool newItem = true;
        // Given when opened, never twice in one decode: the innermost open array's serial
        // names the whole stack of open arrays, which only opening and closing change.
        uint64_t serial = 0;
    };

    // Groups, counted arrays and open named arrays nest no deeper than this: real logs stay
    // far below, and every walk over the nesting or over the tree it builds stays shallow.
    static constexpr unsigned kMaxNesting = 32;

    DecoderBase(std::weak_ptr<KflDescriptor> registry, bool enumsAsNumbers);
    virtual ~DecoderBase();

    virtual bool handleDescriptor(const unsigned char* data, size_t size);
    virtual void get(std::ostream& out) = 0;
    virtual size_t addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                            size_t available) = 0;

    // A data chunk of `size` bytes; returns the bytes consumed, never 0 for a non-empty chunk.
    size_t handleChunk(const PathDescriptor* d, const unsigned char* data, size_t size);
    // One repetition of a group chunk.
    size_t handleGroupChunk(const PathDescriptor* d, const unsigned char* data, size_t size);

    // Asked for every value: the chunk's, taken once, else the registry's.
    uint8_t arraySupport() const {
        if (mChunkArraySupport >= 0) return static_cast<uint8_t>(mChunkArraySupport);
        return registryArraySupport();
    }

    // What one decode may spend, earned by the bytes of the message as its chunks are read:
    // kWorkPerByte steps and kKeptPerByte bytes kept a byte, past floors for a short message
    // over a registry kept from earlier ones. Placements, group members, array items, path
    // parts, tree nodes and modifier nodes each charge it; past it the decode ends in a
    // KbemException. Measured on messages of the watches' shape: the tree road spends 4.2
    // steps and keeps 86 bytes a byte of a move (a tree node and a record a value), the JSON
    // road 2.7 steps, the fixtures of the tests at most 1.4 steps and 41 bytes; the budgets
    // are about four and three times the most. The floors are far above any short message's
    // (3,200 steps and 63 kB at most, over registries kept from earlier messages too), and small
    // enough that a short hostile one ends soon: a few kilobytes that spend the work floor in
    // each decode, timeline check and timeline decode of one message took a second under the
    // sanitizers at four times this floor.
    static constexpr uint64_t kWorkPerByte = 16;
    static constexpr uint64_t kWorkFloor = uint64_t{1} << 16;
    static constexpr uint64_t kKeptPerByte = 256;
    static constexpr uint64_t kKeptFloor = uint64_t{4} << 20;
    WorkMeter& meter() const { return mMeter; }
    // Raises the meter's budgets by what `bytes` more of the message pay for.
    void earn(uint64_t bytes) { mMeter.earn(bytes); }
    // Steps spent so far by this decode.
    uint64_t workSpent() const { return mMeter.spent(); }

    Value getValueFromChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                            size_t available, size_t& consumed);
    Value getValue(const PathDescriptor* d, const Value& raw);
    Value getStringValue(const PathDescriptor* d, const Value& text) const;
    Value readValue(const PathDescriptor* d, const unsigned char* data, int64_t size,
                    size_t available, size_t& consumed) const;

    static std::string iso8601TimeConversion(uint64_t value, KflFormat format);
    // Asked for every value, so defined where every caller inlines them.
    static constexpr size_t getFormatSize(KflFormat format) {
        switch (format) {
            case KFL_BOOL:
            case KFL_UINT8:
            case KFL_DUINT8:
            case KFL_ENUM:
            case KFL_INT8:
            case KFL_DINT8:
                return 1;
            case KFL_UINT16:
            case KFL_DUINT16:
            case KFL_INT16:
            case KFL_DINT16:
                return 2;
            case KFL_UINT32:
            case KFL_UTC32:
            case KFL_INT32:
            case KFL_FLOAT32:
            case KFL_DFLOAT32:
                return 4;
            case KFL_UINT64:
            case KFL_TIME64:
            case KFL_UTC64:
            case KFL_LOCAL64:
            case KFL_INT64:
            case KFL_FLOAT64:
                return 8;
            default:
                return 0;
        }
    }

    static constexpr bool isNumericFormat(KflFormat f) {
        return (f >= KFL_UINT8 && f <= KFL_UINT64) || (f >= KFL_INT8 && f <= KFL_INT64) ||
               f == KFL_FLOAT32 || f == KFL_FLOAT64 || (f >= KFL_TIME64 && f <= KFL_LOCAL64);
    }

    static constexpr bool isDifferentialFormat(KflFormat f) {
        return f == KFL_D0 || f == KFL_DUINT8 || f == KFL_DUINT16 || f == KFL_DINT8 ||
               f == KFL_DINT16 || f == KFL_DFLOAT32;
    }

    static constexpr bool isBaseKeepingFormat(KflFormat f) {
        return isNumericFormat(f) || isDifferentialFormat(f) || f == KFL_ENUM;
    }

    void storeBaseValue(const PathDescriptor* d, const Value& v, bool nilled);
    Value applyModifierAndPrecision(const PathDescriptor* d, const Value& v) const;
    Value applyDifferential(const PathDescriptor* d, const Value& v) const;
    Value applyModifier(const PathDescriptor* d, const Value& v) const;
    Value applyPrecision(const PathDescriptor* d, const Value& v) const;

    // The width a group member takes, or 0 when it takes none or its width is not fixed.
    static size_t memberWidth(const PathDescriptor& m);
    static bool takesNoBytes(const PathDescriptor& m);

    uint32_t mVersion = 0;
    const std::weak_ptr<KflDescriptor>& registryRef() const { return mRegistry; }

protected:
    // One placement: charged to the meter, and refused past kMaxNesting levels of groups and
    // counted arrays inside one chunk (descriptors that contain themselves).
    class ChunkScope {
    public:
        explicit ChunkScope(DecoderBase& decoder);
        ~ChunkScope();
        ChunkScope(const ChunkScope&) = delete;
        ChunkScope& operator=(const ChunkScope&) = delete;
        bool admitted() const { return mAdmitted; }
        // Refused for nesting (worth a log line).
        bool tooDeep() const { return mEntered && !mAdmitted; }

    private:
        DecoderBase& mDecoder;
        bool mEntered = false;
        bool mAdmitted = false;
    };

    std::shared_ptr<KflDescriptor> registry() const { return mRegistry.lock(); }
    // The registry while a data chunk is handled (held by handleChunk), else null: descriptors
    // change only between chunks.
    const KflDescriptor* chunkRegistry() const { return mChunkRegistry; }
    // Opens a named array or an alias; one more than kMaxNesting open at once ends the
    // decode in a KbemException.
    void openArray(OpenArrayData entry);
    void openAlias(const std::string& path, const std::string& name);

    std::weak_ptr<KflDescriptor> mRegistry;
    std::vector<std::pair<std::string, std::string>> mAliases;
    std::vector<OpenArrayData> mOpenArrays;
    uint64_t mArraySerial = 0;
    // Values kept by descriptor id, looked up and set for every value: pages of 16 ids made as
    // their first id is kept, where a tree's nodes cost more than the rest of the value's read.
    // At most 65,536 values, as in a tree.
    class ValueTable {
    public:
        const Value* find(uint16_t id) const {
            const size_t page = id >> kPageBits;
            if (page >= mPages.size() || !mPages[page]) return nullptr;
            const Page& p = *mPages[page];
            const unsigned at = id & kPageMask;
            return (p.kept >> at) & 1u ? &p.values[at] : nullptr;
        }
        // The value kept for `id`, made empty (null) if none is.
        Value& operator[](uint16_t id) {
            const size_t page = id >> kPageBits;
            if (page >= mPages.size()) mPages.resize(page + 1);
            if (!mPages[page]) mPages[page] = std::make_unique<Page>();
            Page& p = *mPages[page];
            const unsigned at = id & kPageMask;
            p.kept = static_cast<uint16_t>(p.kept | (1u << at));
            return p.values[at];
        }

    private:
        static constexpr unsigned kPageBits = 4;
        static constexpr unsigned kPageMask = (1u << kPageBits) - 1;
        struct Page {
            Value values[1u << kPageBits];
            uint16_t kept = 0;
        };
        std::vector<std::unique_ptr<Page>> mPages;
    };
    ValueTable mBaseValues;
    ValueTable mLastValues;
    bool mEnumsAsNumbers;
    unsigned mNesting = 0;
    mutable WorkMeter mMeter{0, kWorkPerByte, kWorkFloor, kKeptPerByte, kKeptFloor, "KBEM decode"};

private:
    uint8_t registryArraySupport() const;
    // The members of a group as the registry gave them for one of its generations, a null
    // entry for a member it no longer holds. A group chunk of many repetitions asks for the
    // same members each time; looking them up once per generation spares a registry lock and
    // a descriptor copy per member and repetition. Descriptors change only between chunks,
    // and every change moves the generation on.
    struct GroupMembers {
        // None yet: a registry's generations start at 0, and a slot's ids are empty until used.
        uint64_t generation = 0;
        std::vector<uint16_t> ids;
        std::vector<DescriptorPtr> members;
    };
    // Groups of a message are few; a group's slot is picked by its id.
    static constexpr size_t kGroupMemberSlots = 8;

    // The array support of the registry, taken once per data chunk: descriptors change only
    // between chunks.
    int mChunkArraySupport = -1;
    const KflDescriptor* mChunkRegistry = nullptr;
    GroupMembers mGroupMembers[kGroupMemberSlots];
};

// The nil test of a descriptor; throws when a real's nil text cannot be read.
bool shouldBeNilledUsingDescriptorType(const PathDescriptor* d, const Value& v);

}  // namespace BKFL
