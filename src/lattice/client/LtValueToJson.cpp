/*
 * Turns a value received from a device into JSON under one fixed member name. ltValueToJson
 * switches on the value's type code: scalars are cast directly, text is cleaned of formatting
 * marks, byte lists become Base64, and other codes are read as structures with the help of the
 * metadata container. The result is built on the side and handed over only when the conversion has
 * succeeded.
 */
#include "lattice/client/LtValueToJson.h"

#include <cstring>
#include <exception>

#include "lattice/client/Base64.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/client/StreamValue.h"
#include "lattice/client/StructureJsonConverter.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

const char* const KDX_FAKE_RETURN_VALUE_NAME = "Content";
const char* const KDX_FAKE_PARAMETER_NAME = "KDX::Value";

namespace {

// Devices mark text with a formatting sequence: 0x0F, one control byte 0x01..0x1F, then the
// euro sign in UTF-8. It is removed wherever it appears, left to right without overlaps.
std::string cleanText(const char* text) {
    static const unsigned char kEuro[3] = {0xE2, 0x82, 0xAC};
    std::string cleaned;
    if (text == nullptr) {
        return cleaned;
    }
    const std::size_t length = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    cleaned.reserve(length);
    for (std::size_t i = 0; i < length;) {
        // The length test comes first, so that bytes[i + 4] still lies inside the text. The bytes
        // 0F 05 E2 82 AC 41 come out as 41; a sequence cut short at the end of the text is kept as
        // it is.
        if (length - i >= 5 && bytes[i] == 0x0F && bytes[i + 1] >= 0x01 && bytes[i + 1] <= 0x1F &&
            std::memcmp(bytes + i + 2, kEuro, 3) == 0) {
            i += 5;
            continue;
        }
        cleaned.push_back(text[i++]);
    }
    return cleaned;
}

std::string byteListToBase64(const lattice::Value& value) {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    // A value that cannot be read as a byte list gives an empty text, not a failure.
    return readByteList(value, data, length) ? encodeBase64(data, length) : std::string();
}

bool structureToJson(const lattice::Value& value,
                     const std::shared_ptr<MetadataContainer>& container, ltjson::Json& json) {
    if (container == nullptr) {
        return false;
    }
    StructureJsonConverter converter(container);
    const lattice::UnknownStructure view =
        lattice::Value::ConversionHelper<lattice::UnknownStructure>::convertTo(value);
    // The first try uses the layouts at hand. Only when it fails are all layouts calculated and
    // the same view read once more, so the cost is not paid for each value.
    if (!view.deserialize(true, *container, converter)) {
        // Layouts may not have been calculated for types fetched one by one.
        container->doDataTypeCalculations();
        if (!view.deserialize(true, *container, converter)) {
            container->removeDataType(value.getType());
            return false;
        }
    }
    json = converter.getCurrentValue();
    return true;
}

}  // namespace

bool ltValueToJson(const lattice::Value& value, std::shared_ptr<MetadataContainer> container,
                   std::unordered_map<std::string, ltjson::Json>& out) {
    try {
        std::unordered_map<std::string, ltjson::Json> result;
        const std::uint16_t type = value.getType();
        ltjson::Json json;
        switch (type) {
            // These two succeed with an empty map, which also clears what the caller had in out.
            case lattice::NONE:
            case lattice::BYTE_STREAM:
                out = std::move(result);
                return true;
            case lattice::BOOL:
                json = ltjson::Json(lattice::Value::ConversionHelper<bool>::convertTo(value));
                break;
            case lattice::INT8:
                // Widened to int first, so that an 8-bit value reaches the JSON type as a number
                // and not as a character or through an ambiguous overload.
                json = ltjson::Json(static_cast<int>(value.castTo<std::int8_t>()));
                break;
            case lattice::UINT8:
                json = ltjson::Json(static_cast<int>(value.castTo<std::uint8_t>()));
                break;
            case lattice::INT16:
                json = ltjson::Json(static_cast<int>(value.castTo<std::int16_t>()));
                break;
            case lattice::UINT16:
                json = ltjson::Json(static_cast<int>(value.castTo<std::uint16_t>()));
                break;
            case lattice::INT32:
                json = ltjson::Json(static_cast<int>(value.castTo<std::int32_t>()));
                break;
            case lattice::UINT32:
                json = ltjson::Json(static_cast<unsigned int>(value.castTo<std::uint32_t>()));
                break;
            case lattice::INT64:
                json = ltjson::Json(static_cast<long long>(value.castTo<std::int64_t>()));
                break;
            case lattice::UINT64:
                json = ltjson::Json(static_cast<unsigned long long>(value.castTo<std::uint64_t>()));
                break;
            case lattice::FLOAT:
                json = ltjson::Json(static_cast<double>(value.castTo<float>()));
                break;
            case lattice::DOUBLE:
                json = ltjson::Json(value.castTo<double>());
                break;
            case lattice::STRING:
                json = ltjson::Json(
                    cleanText(lattice::Value::ConversionHelper<char*>::convertTo(value)));
                break;
            case lattice::LIST_OF_BYTES:
                json = ltjson::Json(byteListToBase64(value));
                break;
            default:
                // Codes not listed above are taken as ids of data types described by the
                // container. Without a container such a value cannot be read, and the call fails.
                if (!structureToJson(value, container, json)) {
                    return false;
                }
                break;
        }
        result.emplace(KDX_FAKE_RETURN_VALUE_NAME, std::move(json));
        // The only place besides the empty case where out is written, so a failed or throwing
        // conversion leaves it untouched.
        out = std::move(result);
        return true;
    } catch (const std::exception&) {
        // Exceptions from the casts and the structure reading end here; the caller sees false
        // without a reason.
        return false;
    }
}

}  // namespace ltclient
