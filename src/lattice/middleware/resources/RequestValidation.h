#pragma once

#include <cstdint>

#include "lattice/middleware/base/Result.h"

namespace lattice {

class IOperationMetadata;
class ParameterList;
class ResourceMetadata;
class Value;

// Checks of requests, answers and notifications against their operation's metadata. Each
// answers a verdict; what a negative verdict leads to is the caller's decision. Types are
// resolved in the operation's own metadata map.
class RequestValidation {
public:
    static bool checkSecurityMask(const ResourceMetadata& resource, std::uint8_t requestType,
                                  std::uint32_t contextSecurityMask);
    static bool typecheckClientRequest(const ResourceMetadata& resource, std::uint8_t requestType,
                                       const ParameterList& parameters);
    static bool typecheckParameterList(const IOperationMetadata& operationMetadata,
                                       std::uint8_t requestType, const ParameterList& parameters,
                                       std::uint8_t pathParameterCount,
                                       const std::uint16_t* declaredParameters);
    static bool typecheckProviderReturnResult(const ResourceMetadata& resource,
                                              std::uint8_t requestType, Result result,
                                              const Value& value);
    static bool typecheckProviderUpdateResource(const ResourceMetadata& resource,
                                                const Value& value,
                                                const ParameterList& parameters);
};

}  // namespace lattice
