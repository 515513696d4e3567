#pragma once

#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace KDX {

// The node DevicesLibrary at the top of the tree: the device records of the log library.
//   GET DevicesLibrary            every record without its "Logs"
//   GET DevicesLibrary/<serial>   one whole record
//   PUT DevicesLibrary[/<serial>] fields merged into the record, or a new record
//   DEL DevicesLibrary/<serial>   the record removed
// Values come back as JSON strings: the library keeps text only.
class DevicesLibrary : public ServerNode<JsonPTreeBody> {
public:
    static const char* const kName;  // "DevicesLibrary"

    explicit DevicesLibrary(const Server* server);
    ~DevicesLibrary() override;

    // Whether the text may stand as an element name in the library's XML file.
    static bool isXmlName(const std::string& name);

protected:
    using ServerNode<JsonPTreeBody>::del;
    using ServerNode<JsonPTreeBody>::get;
    using ServerNode<JsonPTreeBody>::put;
    Response get(const Header& header, const boost::property_tree::ptree& body) override;
    Response put(const Header& header, const boost::property_tree::ptree& body) override;
    Response del(const Header& header, const boost::property_tree::ptree& body) override;
};

}  // namespace KDX
