/*
 * Keeps its own copy of the error code and the answer text.
 */
#include "legacy/webservice/TetherException.h"

#include <utility>

namespace Tether {

TetherException::TetherException(boost::system::error_code code, std::string body)
    : mCode(code), mBody(std::move(body)) {}

TetherException::~TetherException() = default;

}  // namespace Tether
