/*
 * Compares requests, provider results and notifications with what an operation's metadata
 * declares. The checks that take a ResourceMetadata look the operation up there and refuse when it
 * is not declared, apart from one early pass for kNotImplemented. Client requests and
 * notifications both end in typecheckParameterList, with different lists of declared parameters,
 * while single values are compared with their declared type by matchesDeclared. No state is kept
 * between calls.
 */
#include "lattice/middleware/resources/RequestValidation.h"

#include "lattice/middleware/metadata/OperationMetadata.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/value/ParameterList.h"

namespace lattice {

namespace {

using metadata::kNone;

bool isSubscription(std::uint8_t requestType) {
    return requestType == metadata::OPERATION_SUBSCRIBE ||
           requestType == metadata::OPERATION_UNSUBSCRIBE;
}

// The declared type matches the given value type directly, through named types, as an
// enumeration's base or as a scalar's value type.
bool matchesDeclared(const IDataTypeMetadata& metadata, std::uint16_t declared,
                     std::uint16_t valueType) {
    if (declared == valueType) {
        return true;
    }
    // A working copy that the lookup can move on to the type it ends at, so the tests below see
    // the resolved id as well as its record.
    std::uint16_t id = declared;
    const metadata::DataType* type = metadata.getEnumOrBaseDataType(id);
    if (type == nullptr) {
        return false;
    }
    return id == valueType ||
           (type->kind == metadata::KIND_ENUMERATION && type->getBaseTypeId() == valueType) ||
           (type->kind == metadata::KIND_SCALAR && type->getValueType() == valueType);
}

std::uint16_t typeOf(const Value& value, std::uint8_t flag) {
    // Without the flag the type counts as kNone, which still matches a declaration that is itself
    // kNone.
    return (value.getFlags() & flag) != 0 ? value.getType() : kNone;
}

}  // namespace

bool RequestValidation::checkSecurityMask(const ResourceMetadata& resource,
                                          std::uint8_t requestType,
                                          std::uint32_t contextSecurityMask) {
    const metadata::Operation* operation = resource.getOperation(requestType);
    // The context must hold every bit the operation asks for. With mask 0b0101 and context 0b0001,
    // bit 0b0100 is left over and the request is refused; a mask of 0 admits any context.
    return operation != nullptr && (operation->securityMask & ~contextSecurityMask) == 0;
}

bool RequestValidation::typecheckClientRequest(const ResourceMetadata& resource,
                                               std::uint8_t requestType,
                                               const ParameterList& parameters) {
    LocalOperationMetadata operation;
    if (!resource.getOperationMetadata(requestType, operation)) {
        return false;
    }
    return typecheckParameterList(operation, requestType, parameters,
                                  resource.getPathParameterCount(), operation.getParameterList());
}

bool RequestValidation::typecheckParameterList(const IOperationMetadata& operationMetadata,
                                               std::uint8_t requestType,
                                               const ParameterList& parameters,
                                               std::uint8_t pathParameterCount,
                                               const std::uint16_t* declaredParameters) {
    const metadata::Parameter* declared[IOperationMetadata::kMaxParameters];
    std::uint16_t m = 0;
    if (!operationMetadata.getParameters(declaredParameters, m, declared)) {
        return false;
    }
    const std::uint64_t count = parameters.getCount();
    // Path values come first: with n = 2 and m = 3, values 0 and 1 are path values and values 2 to
    // 4 belong to declared[0] to declared[2].
    const std::uint64_t n = pathParameterCount;
    auto value = [&parameters](std::uint64_t i) { return parameters.getValue(i); };

    // The second phase of a stream PUT carries only the stream.
    if (requestType == metadata::OPERATION_PUT && count == 1 && value(0) != nullptr &&
        value(0)->getType() == LIST_OF_BYTES && m > 0 &&
        declared[m - 1]->dataTypeId == metadata::kByteStreamDataTypeId) {
        return true;
    }
    if (count > n + m) {
        return false;
    }
    if (count >= n && n > 0) {
        // This may be null, but the pass for i = 0 rejects that before first is read.
        const Value* first = value(0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const Value* v = value(i);
            if (v == nullptr || (v->getFlags() & Value::kFlagTypeBinding) == 0) {
                return false;
            }
            // A subscription may give its path values as NONE, but not mixed with numbers: two
            // INT32 or two NONE pass, one of each fails.
            if (isSubscription(requestType)) {
                if ((v->getType() != INT32 && v->getType() != NONE) ||
                    v->getType() != first->getType()) {
                    return false;
                }
            } else if (v->getType() != INT32) {
                return false;
            }
        }
    } else if (count < n && !(isSubscription(requestType) && count == 0)) {
        // Too few values fail, with one exception: a subscription without any values goes on to
        // the declared parameters, which then count as absent.
        return false;
    }
    for (std::uint16_t i = 0; i < m; ++i) {
        const metadata::Parameter& parameter = *declared[i];
        const bool present = n + i < count && value(n + i) != nullptr;
        if (!present) {
            if (parameter.required == 0) {
                continue;
            }
            // A copy, because the lookup below may change it. The last parameter of a PUT may be
            // absent when it is the byte stream, which arrives alone in the second phase accepted
            // above.
            std::uint16_t resolved = parameter.dataTypeId;
            // Named types resolve no further than 13, which blobs other than the built-in
            // one may not hold at all.
            if (requestType == metadata::OPERATION_PUT && i == m - 1 &&
                (resolved == metadata::kByteStreamDataTypeId ||
                 (operationMetadata.getEnumOrBaseDataType(resolved) != nullptr &&
                  resolved == metadata::kByteStreamDataTypeId))) {
                continue;
            }
            return false;
        }
        const std::uint16_t type = typeOf(*value(n + i), Value::kFlagTypeBinding);
        if (!matchesDeclared(operationMetadata, parameter.dataTypeId, type)) {
            return false;
        }
    }
    return true;
}

bool RequestValidation::typecheckProviderReturnResult(const ResourceMetadata& resource,
                                                      std::uint8_t requestType, Result result,
                                                      const Value& value) {
    // Tested before the metadata lookup, so this answer passes even for a request type the
    // resource does not declare.
    if (result == kNotImplemented && value.getType() == NONE) {
        return true;
    }
    LocalOperationMetadata operation;
    if (!resource.getOperationMetadata(requestType, operation)) {
        return false;
    }
    const metadata::Response* response = operation.getResponseByResult(result);
    if (response == nullptr) {
        return false;
    }
    return matchesDeclared(operation, response->dataTypeId, typeOf(value, Value::kFlagTypeValid));
}

bool RequestValidation::typecheckProviderUpdateResource(const ResourceMetadata& resource,
                                                        const Value& value,
                                                        const ParameterList& parameters) {
    LocalOperationMetadata operation;
    if (!resource.getOperationMetadata(metadata::OPERATION_SUBSCRIBE, operation)) {
        return false;
    }
    const metadata::Response* response = operation.getResponseByResult(0);
    if (response == nullptr) {
        return false;
    }
    const std::uint16_t type = typeOf(value, Value::kFlagTypeValid);
    // A NONE value passes whatever the response declares. If the response declares kNone, another
    // value passes only when its own type comes out as kNone; the explicit test keeps such a
    // declaration away from the type lookup.
    if (value.getType() != NONE && type != response->dataTypeId &&
        (response->dataTypeId == kNone ||
         !matchesDeclared(operation, response->dataTypeId, type))) {
        return false;
    }
    // Passing OPERATION_SUBSCRIBE applies the looser path rules to notifications: the path values
    // may all be NONE, or the list may be empty.
    return typecheckParameterList(operation, metadata::OPERATION_SUBSCRIBE, parameters,
                                  resource.getPathParameterCount(),
                                  operation.getNotificationParameterList());
}

}  // namespace lattice
