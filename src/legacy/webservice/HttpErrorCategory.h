#pragma once

#include <boost/system/error_category.hpp>

#include <string>

namespace Tether {

// The category of HTTP statuses in error codes; its name is "HTTP", its messages the reason
// phrases.
class HttpErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int status) const override;
};

const boost::system::error_category& httpErrorCategory();

}  // namespace Tether
