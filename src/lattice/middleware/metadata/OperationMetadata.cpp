/*
 * Answers lookups about one operation by passing ids on to its metadata map and by walking id
 * lists that end in kNone. The walking sits in the base class and reaches records through virtual
 * lookups, so it works with whatever source a subclass supplies; the local subclass asks its map.
 * Without a map the lookups give null or an empty item list, and the walks treat a null list as
 * one with nothing in it.
 */
#include "lattice/middleware/metadata/OperationMetadata.h"

#include "lattice/middleware/metadata/MetadataMap.h"

namespace lattice {

using metadata::kNone;

const metadata::Response* IOperationMetadata::getResponseByResult(Result result) const {
    const std::uint16_t* list = getResponseList();
    if (list == nullptr) {
        return nullptr;
    }
    // Response lists end with a terminator inside their area (checked when the blob is read).
    for (; *list != kNone; ++list) {
        // An id without a response record is passed over, so a later entry can still match;
        // getParameters() gives up in the same case.
        const metadata::Response* response = getResponse(*list);
        if (response == nullptr) {
            continue;
        }
        if (result != 0) {
            if (!response->isNotification() && response->getResultCode() == result) {
                return response;
            }
        } else if (response->isNotification() || response->getResultCode() == 0) {
            return response;
        }
    }
    return nullptr;
}

bool IOperationMetadata::getParameters(const std::uint16_t* list, std::uint16_t& count,
                                       const metadata::Parameter* parameters[]) const {
    count = 0;
    if (list == nullptr) {
        return true;
    }
    // The limit is tested before each lookup, so entries past the 64th are left out and the answer
    // is still true. The caller's array needs room for kMaxParameters pointers.
    for (; *list != kNone && count < kMaxParameters; ++list) {
        const metadata::Parameter* parameter = getParameter(*list);
        if (parameter == nullptr) {
            // The count and the array keep what was found ahead of the failing id.
            return false;
        }
        parameters[count++] = parameter;
    }
    return true;
}

const char* LocalOperationMetadata::getString(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getString(id) : nullptr;
}

const metadata::DataType* LocalOperationMetadata::getDataType(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getDataType(id) : nullptr;
}

const metadata::Property* LocalOperationMetadata::getProperty(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getProperty(id) : nullptr;
}

const std::uint16_t* LocalOperationMetadata::getPropertyList(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getPropertyList(id) : nullptr;
}

metadata::EnumerationItemList LocalOperationMetadata::getEnumerationItemList(
    std::uint16_t id) const {
    return mMap != nullptr ? mMap->getEnumerationItemList(id) : metadata::EnumerationItemList{};
}

const metadata::Parameter* LocalOperationMetadata::getParameter(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getParameterById(id) : nullptr;
}

const metadata::Response* LocalOperationMetadata::getResponse(std::uint16_t id) const {
    return mMap != nullptr ? mMap->getResponseById(id) : nullptr;
}

const std::uint16_t* LocalOperationMetadata::getParameterList() const {
    if (mMap == nullptr || mOperation == nullptr) {
        return nullptr;
    }
    return mMap->getParameterListById(mOperation->parameterListId);
}

const std::uint16_t* LocalOperationMetadata::getNotificationParameterList() const {
    // Result 0 selects the notification response, whose record names the parameter list. Without
    // an operation the response list is null, so this gives null too.
    const metadata::Response* response = getResponseByResult(0);
    if (response == nullptr || mMap == nullptr) {
        return nullptr;
    }
    return mMap->getParameterListById(response->getNotificationParameterListId());
}

const std::uint16_t* LocalOperationMetadata::getResponseList() const {
    if (mMap == nullptr || mOperation == nullptr) {
        return nullptr;
    }
    return mMap->getResponseListById(mOperation->responseListId);
}

}  // namespace lattice
