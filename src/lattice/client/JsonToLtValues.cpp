/*
 * Converts the parameters object of a request from JSON into typed values and lays them out as the
 * request's parameter list. fillParameterValues walks the declared entries in order and picks a
 * route by declared type: a plain scalar, a named type followed to its target, or a structure or
 * array read through the metadata. Each route stores a value in the entry and sets present, which
 * buildParameterList later uses to choose what goes into the list. A refused value ends the run
 * with a reason.
 */
#include "lattice/client/JsonToLtValues.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

extern "C" {
#include <b64/cdecode.h>
}

#include "core/common/DebugLog.h"
#include "lattice/client/JsonDataAccessor.h"
#include "lattice/client/JsonNumberReading.h"
#include "lattice/client/LtStructureValue.h"
#include "lattice/client/LtValueToJson.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/client/Value.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/value/ParameterList.h"

namespace ltclient {

namespace {

constexpr char kLogSource[] = "JsonToLtValues.cpp";
// Characters handed to the decoder at a time.
constexpr std::size_t kDecodeChunk = 512;
// The built-in named type of byte lists.
constexpr std::uint16_t kByteStreamTypeId = 13;
constexpr std::uint32_t kRefusedStatus = 400;
constexpr std::uint32_t kTooLargeStatus = 413;

namespace LT_RES = lattice::LT_RES;

// The entry is written only after the number was read as T, so a refused value leaves it as it was
// and another route can still be tried.
template <typename T>
bool setNumber(const ltjson::Json& json, ParamData& entry) {
    T number{};
    if (!readJsonNumber(json, number)) {
        return false;
    }
    entry.value = std::make_unique<Value<T>>(number);
    entry.present = true;
    return true;
}

// The generic path: the middleware reads the value straight from the JSON through the data
// type, which checks it first.
bool setStructureValue(const ltjson::Json& json, std::uint16_t dataTypeId,
                       const std::shared_ptr<MetadataContainer>& container, ParamData& entry) {
    if (!container) {
        return false;
    }
    auto value = std::make_unique<LtStructureValue>(
        container, std::make_unique<JsonDataAccessor>(json, container), dataTypeId);
    // Checked before the entry is touched, so JSON that does not fit leaves neither a value nor
    // the present mark behind.
    if (!value->validate()) {
        return false;
    }
    entry.value = std::move(value);
    entry.present = true;
    return true;
}

// A named type through its target: byte lists, enumerations by item name, scalars directly.
bool setNamedValue(const ltjson::Json& json, const std::shared_ptr<MetadataContainer>& container,
                   const std::vector<std::uint8_t>* streamTarget, ParamData& entry, bool& refused) {
    const LT_RES::DataTypeMetadata& type = entry.dataType;
    if (!type.hasBaseTypeId || !container) {
        return false;
    }
    // Only a JSON string ends here. Other JSON given for this type goes on to the base type below.
    if (type.id == kByteStreamTypeId && setStreamValue(json, streamTarget, entry)) {
        return true;
    }
    LT_RES::DataTypeMetadata target;
    if (!container->get(type.baseTypeId, target)) {
        return false;
    }
    // A copy, because an item name is replaced by its number: a name that the enumeration maps to
    // 2 goes on as the JSON number 2. A name it does not know goes on unchanged, and the base
    // scalar decides.
    ltjson::Json value = json;
    // An enumeration goes as its base scalar, given by item name or by number.
    if (target.type == LT_RES::DATA_TYPE_ENUMERATION && target.hasBaseTypeId) {
        int item = 0;
        if (json.type() == ltjson::Json::STRING &&
            container->findEnumValueByName(type.baseTypeId, json.string_value(), item)) {
            value = ltjson::Json(item);
        }
        const std::uint16_t baseTypeId = target.baseTypeId;
        if (!container->get(baseTypeId, target)) {
            // Keeps fillEntry from trying the structure route, which a plain false would allow.
            refused = true;
            return false;
        }
    }
    return target.type == LT_RES::DATA_TYPE_SCALAR && target.hasScalarType &&
           setScalarValue(target.scalarType, value, entry, streamTarget);
}

// One entry; false with the reason when it cannot be sent as declared.
bool fillEntry(const ltjson::Json& json, const std::shared_ptr<MetadataContainer>& container,
               const std::vector<std::uint8_t>* streamTarget, ParamData& entry,
               std::string& error) {
    const LT_RES::DataTypeMetadata& type = entry.dataType;
    // A null still gets a value and the present mark, so the entry keeps its slot. Left out, the
    // parameters after it would move up one place in the list.
    if (json.type() == ltjson::Json::NUL) {
        entry.value = std::make_unique<Value<bool>>();
        entry.present = true;
        return true;
    }
    switch (type.type) {
        case LT_RES::DATA_TYPE_SCALAR:
            if (!type.hasScalarType) {
                error = "parameter type without a scalar type";
                return false;
            }
            if (!setScalarValue(type.scalarType, json, entry, streamTarget)) {
                error = "value does not fit the parameter's type";
                return false;
            }
            return true;
        case LT_RES::DATA_TYPE_NAMED: {
            if (!type.hasNameId) {
                error = "named parameter type without a name";
                return false;
            }
            bool refused = false;
            // The route through the target comes first. If it fails without setting refused, the
            // JSON is tried as a structure under the named type's own id, which covers names that
            // stand for structures or arrays.
            if (setNamedValue(json, container, streamTarget, entry, refused)) {
                return true;
            }
            if (refused) {
                error = "enumeration without its base type";
                return false;
            }
            if (!setStructureValue(json, type.id, container, entry)) {
                error = container ? "value does not fit the parameter's type"
                                  : "no metadata for the device";
                return false;
            }
            return true;
        }
        case LT_RES::DATA_TYPE_STRUCTURE:
        case LT_RES::DATA_TYPE_ARRAY:
            // Declared as the structure or array itself: checked against it and sent as is.
            if (!setStructureValue(json, type.id, container, entry)) {
                error = container ? "value does not fit the parameter's type"
                                  : "no metadata for the device";
                return false;
            }
            return true;
        default:
            error = "parameter of a type that cannot be sent";
            return false;
    }
}

}  // namespace

bool fillParameterValues(ParamEntries& entries, const ltjson::Json& parameters,
                         const std::shared_ptr<MetadataContainer>& container,
                         const std::vector<std::uint8_t>* streamTarget, std::string& error,
                         std::uint32_t* status) {
    // Starts as the general refusal, so only the oversized byte list has to change it. It is set
    // on success too; the return value alone tells the outcome.
    if (status != nullptr) {
        *status = kRefusedStatus;
    }
    // Nothing given or nothing declared is a success that leaves the entries as they are.
    if (parameters.type() != ltjson::Json::OBJECT || parameters.object_items().empty() ||
        entries.empty()) {
        return true;
    }
    if (entries.size() > kMaxRequestParameters) {
        error = "more parameters than a request carries";
        return false;
    }
    try {
        for (auto& [name, entry] : entries) {
            const std::string member = name == KDX_FAKE_PARAMETER_NAME ? std::string() : name;
            if (!fillEntry(parameters[member], container, streamTarget, entry, error)) {
                // The first bad entry stops the run. Entries before it keep their converted
                // values, so after false they must not be used to build a list.
                error = "parameter \"" + name + "\": " + error;
                return false;
            }
        }
    } catch (const std::length_error& e) {
        // A byte list whose length its 24-bit field cannot hold.
        if (status != nullptr) {
            *status = kTooLargeStatus;
        }
        // The text has no parameter name here, since the throw skips the line that adds it. This
        // handler must stand before the one for std::exception, which would also catch
        // std::length_error and leave the status at 400.
        error = e.what();
        return false;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, kLogSource, __LINE__,
                     "Failed to convert parameter json to lattice Value-types");
        error = e.what();
        return false;
    }
    return true;
}

bool setScalarValue(std::uint8_t scalarType, const ltjson::Json& json, ParamData& entry,
                    const std::vector<std::uint8_t>* streamTarget) {
    switch (scalarType) {
        case lattice::BOOL:
            if (json.type() == ltjson::Json::BOOL) {
                entry.value = std::make_unique<Value<bool>>(json.bool_value());
            } else if (json.type() == ltjson::Json::NUMBER) {
                // Numbers count as truth values: 0 gives false, 1 and -1 give true.
                entry.value = std::make_unique<Value<bool>>(json.int_value() != 0);
            } else {
                return false;
            }
            entry.present = true;
            return true;
        case lattice::INT8:
            return setNumber<signed char>(json, entry);
        case lattice::UINT8:
            return setNumber<unsigned char>(json, entry);
        case lattice::INT16:
            return setNumber<short>(json, entry);
        case lattice::UINT16:
            return setNumber<unsigned short>(json, entry);
        case lattice::INT32:
            return setNumber<int>(json, entry);
        case lattice::UINT32:
            return setNumber<unsigned int>(json, entry);
        case lattice::INT64:
            return setNumber<long long>(json, entry);
        case lattice::UINT64:
            return setNumber<unsigned long long>(json, entry);
        case lattice::FLOAT:
            return setNumber<float>(json, entry);
        case lattice::DOUBLE:
            return setNumber<double>(json, entry);
        case lattice::STRING:
            if (json.type() != ltjson::Json::STRING) {
                return false;
            }
            entry.value = std::make_unique<Value<std::string>>(json.string_value());
            entry.present = true;
            return true;
        case lattice::BYTE_STREAM:
            return setStreamValue(json, streamTarget, entry);
        default:
            // No value of these types can be built from JSON: refused rather than sent
            // without a value.
            return false;
    }
}

bool setStreamValue(const ltjson::Json& json, const std::vector<std::uint8_t>* streamTarget,
                    ParamData& entry) {
    if (json.type() != ltjson::Json::STRING) {
        return false;
    }
    // The caller's buffer is used only for an empty text; a text with content is decoded even in a
    // stream request. Without a buffer, an empty text becomes a byte list of length 0.
    if (streamTarget != nullptr && json.string_value().empty()) {
        entry.value = std::make_unique<StreamValue>(streamTarget->data(), streamTarget->size());
    } else {
        entry.value = createLtStream(json.string_value());
    }
    entry.present = true;
    return true;
}

std::unique_ptr<StreamValue> createLtStream(const std::string& text) {
    // A chunk of n characters decodes to at most n * 3 / 4 bytes; room for one chunk past the
    // limit is all an oversized text takes.
    std::vector<std::uint8_t> bytes;
    // For 10 characters this reserves 10 / 4 * 3 + 3 = 9 bytes; the added 3 covers the characters
    // that the division drops.
    bytes.reserve(std::min<std::size_t>(text.size() / 4 * 3 + 3,
                                        lattice::ByteStream::kMaxLength + kDecodeChunk));
    base64_decodestate state;
    // One state serves all chunks. Skipped characters such as line breaks can leave a chunk ending
    // inside a group of four, and the state carries the bits over to the next chunk.
    base64_init_decodestate(&state);
    for (std::size_t done = 0; done < text.size(); done += kDecodeChunk) {
        const std::size_t chunk = std::min(kDecodeChunk, text.size() - done);
        const std::size_t used = bytes.size();
        // Grows by one byte per character, then shrinks to the count really written: 512
        // characters of the alphabet give 384 bytes, so 128 are cut off again.
        bytes.resize(used + chunk);
        const int count = base64_decode_block(text.data() + done, static_cast<int>(chunk),
                                              reinterpret_cast<char*>(bytes.data() + used), &state);
        bytes.resize(used + static_cast<std::size_t>(count));
        // Stop at once rather than decode the rest of an oversized text.
        if (bytes.size() > lattice::ByteStream::kMaxLength) {
            throw std::length_error("byte stream longer than 16777215 bytes");
        }
    }
    return std::make_unique<StreamValue>(bytes.data(), bytes.size());
}

bool buildParameterList(const ParamEntries& entries, lattice::ParameterList& list) {
    // Counted with the same test as the loop below, so that the slots asked for and the slots
    // filled agree. After a full run of fillParameterValues each entry is present, and the slots
    // match the declared order.
    const auto count = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(),
        [](const auto& entry) { return entry.second.present && entry.second.value; }));
    if (!list.setCount(count)) {
        return false;
    }
    std::size_t slot = 0;
    for (const auto& [name, entry] : entries) {
        if (entry.present && entry.value) {
            *list.getValue(slot++) = entry.value->getValue();
        }
    }
    return true;
}

}  // namespace ltclient
