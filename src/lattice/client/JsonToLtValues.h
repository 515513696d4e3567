#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"
#include "lattice/client/StreamValue.h"
#include "lattice/client/ValueBase.h"
#include "lattice/middleware/services/MetadataRecords.h"

namespace lattice {
class ParameterList;
}

namespace ltclient {

class MetadataContainer;

// One declared parameter of an operation: its data type as the device describes it, and the
// value converted from the request's JSON.
struct ParamData {
    lattice::LT_RES::DataTypeMetadata dataType;
    bool present = false;
    std::unique_ptr<ValueBase> value;
};

// The operation's parameters in the order the device declares them.
using ParamEntries = std::vector<std::pair<std::string, ParamData>>;

// Room of the parameter list a request carries.
constexpr std::size_t kMaxRequestParameters = 8;

// Converts the request's parameters object into the entries, by the device's metadata (the
// container, null when the device has none yet). Parameters without members fill nothing; a
// declared parameter missing from them is sent empty. False, with the reason in error, when
// any declared parameter cannot be converted: a request is never sent with some of its values
// left out or moved into another parameter's place. streamTarget is the caller's buffer of a
// stream request (null otherwise), sent for a byte-stream parameter given as "". status, when
// given, receives the refusal: 413 for a byte list longer than a value holds, else 400.
bool fillParameterValues(ParamEntries& entries, const ltjson::Json& parameters,
                         const std::shared_ptr<MetadataContainer>& container,
                         const std::vector<std::uint8_t>* streamTarget, std::string& error,
                         std::uint32_t* status = nullptr);

// One JSON value as a value of the given scalar type (codes of lattice::ValueType). Both
// throw std::length_error for a byte list longer than a value holds.
bool setScalarValue(std::uint8_t scalarType, const ltjson::Json& json, ParamData& entry,
                    const std::vector<std::uint8_t>* streamTarget = nullptr);
// A Base64 text (or, for "" in a stream request, the caller's buffer) as a byte list.
bool setStreamValue(const ltjson::Json& json, const std::vector<std::uint8_t>* streamTarget,
                    ParamData& entry);
// The bytes of a Base64 text; characters outside the alphabet ("=" too) are skipped.
// Throws std::length_error for more bytes than a byte list holds, without decoding further.
std::unique_ptr<StreamValue> createLtStream(const std::string& text);

// The present entries' values, in order, as the request's parameter list (views into the
// entries, which must outlive the list). False when they do not fit the list.
bool buildParameterList(const ParamEntries& entries, lattice::ParameterList& list);

}  // namespace ltclient
