#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace Tether {

// A failed web exchange: an HTTP status (the "HTTP" category) or a system error number (the
// generic category), with the answer text where there is one. Deliberately not a standard
// exception: callers catch it by its own type.
class TetherException {
public:
    TetherException(boost::system::error_code code, std::string body);
    virtual ~TetherException();

    const boost::system::error_code& code() const { return mCode; }
    const std::string& body() const { return mBody; }

private:
    boost::system::error_code mCode;
    std::string mBody;
};

}  // namespace Tether
