#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/services/IMetadataReceiver.h"
#include "lattice/middleware/services/MetadataRecords.h"
#include "lattice/middleware/services/MetadataStreamParser.h"

namespace lattice::services {
class RecordFields;
}

namespace ltclient {

namespace LT_RES = lattice::LT_RES;

// Everything the client knows of one device's metadata: the records the device described, and
// its data types compiled into the middleware's own form, so that the core can read and write
// values of the device's structures with this container as their metadata. Records and
// compiled entries are guarded by one lock; what a getter hands out stays valid until its
// entry is removed or replaced.
class MetadataContainer final : public lattice::services::IMetadataReceiver,
                                public lattice::IDataTypeMetadata {
public:
    static constexpr std::uint8_t kCacheFormatVersion = 3;

    MetadataContainer(const std::string& serial, const std::string& hash);
    ~MetadataContainer() override;
    MetadataContainer(const MetadataContainer&) = delete;
    MetadataContainer& operator=(const MetadataContainer&) = delete;

    // What the metadata stream delivers, stored with the matching set.
    void onMetadataValue(const LT_RES::ExecutionContextMetadata& value) override;
    void onMetadataValue(const LT_RES::ResourceMetadata& value) override;
    void onMetadataValue(const LT_RES::OperationMetadata& value) override;
    void onMetadataValue(const LT_RES::ResponseMetadata& value) override;
    void onMetadataValue(const LT_RES::ParameterMetadata& value) override;
    void onMetadataValue(const LT_RES::DataTypeMetadata& value) override;
    void onMetadataValue(const LT_RES::SecurityTagMetadata& value) override;
    void onMetadataValue(const LT_RES::StringMetadata& value) override;

    // The compiled view. getString answers "" (never null) for an absent id.
    const char* getString(std::uint16_t id) const override;
    const lattice::metadata::DataType* getDataType(std::uint16_t id) const override;
    const lattice::metadata::Property* getProperty(std::uint16_t position) const override;
    const std::uint16_t* getPropertyList(std::uint16_t id) const override;
    lattice::metadata::EnumerationItemList getEnumerationItemList(std::uint16_t id) const override;

    const std::string& getSerial() const { return mSerial; }
    const std::string& getHash() const { return mHash; }
    std::uint8_t getCacheFormatVersion() const { return mCacheFormatVersion; }
    bool isModified() const;
    std::size_t getCompiledDataTypeCount() const;

    // Records: get answers false for an absent id; set answers whether the record was stored
    // (for a data type: whether it could also be compiled).
    bool get(std::uint8_t id, LT_RES::ExecutionContextMetadata& out) const;
    bool get(lattice::ResourceId id, LT_RES::ResourceMetadata& out) const;
    bool get(std::uint16_t id, LT_RES::OperationMetadata& out) const;
    bool get(std::uint16_t id, LT_RES::ResponseMetadata& out) const;
    bool get(std::uint16_t id, LT_RES::ParameterMetadata& out) const;
    bool get(std::uint16_t id, LT_RES::DataTypeMetadata& out) const;
    bool get(std::uint8_t id, LT_RES::SecurityTagMetadata& out) const;
    // False also for a stored empty text.
    bool get(std::uint16_t id, std::string& out) const;

    bool set(const LT_RES::ExecutionContextMetadata& value);
    bool set(const LT_RES::ResourceMetadata& value);
    bool set(const LT_RES::OperationMetadata& value);
    bool set(const LT_RES::ResponseMetadata& value);
    bool set(const LT_RES::ParameterMetadata& value);
    bool set(const LT_RES::DataTypeMetadata& value);
    bool set(const LT_RES::SecurityTagMetadata& value);
    bool set(const LT_RES::StringMetadata& value);
    // A string area: NUL-terminated names one after the other. Every byte offset from 0 up
    // to 0xFFFE becomes a string id whose text is the area from there to its next NUL (an id
    // into the middle of a name reads its tail); the ids share the one copy of the area.
    void setStringArea(std::string area);
    // The bytes that the stored strings keep, each shared copy counted once.
    std::size_t keptStringBytes() const;

    bool removeExecutionContext(std::uint8_t id);
    bool removeResource(std::uint16_t id);
    bool removeOperation(std::uint16_t id);
    bool removeResponse(std::uint16_t id);
    bool removeParameter(std::uint16_t id);
    // Always true. The type's property or enumeration list stays: an id keeps the first list
    // built for it.
    bool removeDataType(std::uint16_t id);
    bool removeSecurityTag(std::uint8_t id);
    bool removeString(std::uint16_t id);

    // Compiles a data type record; false for an unknown kind.
    bool setDataType(const LT_RES::DataTypeMetadata& value);
    // Appends a compiled property and answers its position.
    std::uint16_t copyProperty(const LT_RES::StructurePropertyMetadata& property);

    // Layouts of arrays and structures, once their member types are known. Callers serialize
    // these (the layout words are written without the lock).
    void doDataTypeCalculations();
    void doDataTypeCalculations(const std::vector<std::uint16_t>& ids);
    void calculateDataTypeAlignmentAndSize(lattice::metadata::DataType& dataType);
    void calculateDataTypeAlignmentAndSize(std::uint16_t id);

    // Operations the device answered as not present, by local resource id.
    void setOperationNotAvailable(std::uint16_t resourceId, std::uint8_t operationType);
    bool isOperationNotAvailable(std::uint16_t resourceId, std::uint8_t operationType) const;

    // The first named type with that name id, 0xFFFF when none.
    std::uint16_t findNamedDataTypeByNameId(std::uint16_t nameId) const;
    // Through named types to an enumeration, its item's value by name (ASCII case ignored).
    // Throws std::out_of_range for an id without a compiled entry; false for a loop of named
    // types, a chain of more than kMaxNamedChain of them, or another kind.
    static constexpr std::size_t kMaxNamedChain = 64;
    bool findEnumValueByName(std::uint16_t dataTypeId, const std::string& name, int& value) const;

    // Feeds a chunk of the metadata stream through this container's parser.
    bool deserializeFromBuffer(const unsigned char*& data, unsigned long& length);

    // The cache file: its bytes (none when serial, hash or body is empty), and reading them
    // back (false for a file of another format, client version, serial or hash, or damaged).
    std::vector<std::uint8_t> saveTo(const std::string& version);
    bool loadFrom(const std::vector<std::uint8_t>& file, const std::string& version);
    // Appends the scrambled body.
    void serialize(std::vector<std::uint8_t>& out);
    // Unscrambles the body in place and stores its records.
    bool deserialize(std::vector<std::uint8_t>& body);

private:
    template <typename Record>
    struct Named {
        Record record;
        std::string name;
    };
    // A stored string: its bytes in a copy that several ids may share.
    struct Text {
        std::shared_ptr<const std::string> copy;
        std::size_t offset = 0;
        std::size_t size = 0;

        const char* c_str() const { return copy->c_str() + offset; }
        const char* begin() const { return copy->data() + offset; }
        const char* end() const { return begin() + size; }
    };
    static Text textOf(std::string text);
    struct EnumerationList {
        std::vector<std::uint16_t> compact;
        std::vector<lattice::metadata::EnumerationItem> items;
        lattice::metadata::EnumerationItemList list;
    };

    void markModified();
    template <typename Map, typename Id>
    bool removeEntry(Map& map, Id id);
    // copyProperty with the map lock already held.
    std::uint16_t appendProperty(const LT_RES::StructurePropertyMetadata& property);
    template <typename Record>
    void serializeRecord(std::uint16_t type, const Record& record, std::vector<std::uint8_t>& out,
                         lattice::services::RecordFields& fields);
    template <typename Record>
    // A value of another type than the record's is passed over.
    bool deserializeRecord(std::uint16_t type, const std::uint8_t* data, std::size_t length,
                           lattice::services::RecordFields& fields);
    bool deserializeRecords(const std::uint8_t* body, std::size_t length);

    mutable std::mutex mFileMutex;
    const std::uint8_t mCacheFormatVersion = kCacheFormatVersion;
    const std::string mSerial;
    const std::string mHash;
    lattice::services::MetadataStreamParser mStreamParser;
    std::map<std::uint16_t, std::vector<std::uint8_t>> mNotAvailable;
    bool mModified = false;

    mutable std::mutex mMapMutex;
    std::map<std::uint8_t, Named<LT_RES::ExecutionContextMetadata>> mExecutionContexts;
    std::map<std::uint16_t, Named<LT_RES::ResourceMetadata>> mResources;
    std::map<std::uint16_t, LT_RES::OperationMetadata> mOperations;
    std::map<std::uint16_t, LT_RES::ResponseMetadata> mResponses;
    std::map<std::uint16_t, LT_RES::ParameterMetadata> mParameters;
    std::map<std::uint16_t, LT_RES::DataTypeMetadata> mDataTypes;
    std::map<std::uint8_t, LT_RES::SecurityTagMetadata> mSecurityTags;
    std::map<std::uint16_t, Text> mStrings;
    std::map<std::uint16_t, std::unique_ptr<lattice::metadata::DataType>> mCompiledDataTypes;
    // A deque keeps every property where it is while more are appended.
    std::deque<lattice::metadata::Property> mCompiledProperties;
    std::map<std::uint16_t, std::vector<std::uint16_t>> mPropertyLists;
    std::map<std::uint16_t, EnumerationList> mEnumerationLists;
};

}  // namespace ltclient
