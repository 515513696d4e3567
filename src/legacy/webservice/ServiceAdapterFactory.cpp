/*
 * Parses the adapter XML and keeps the resulting adapters in a map that conversions look up by
 * name. The stream, text and file overloads all end in the one that takes a parsed document.
 * Failures come out as exceptions; the returned value is true whenever a call returns at all.
 */
#include "legacy/webservice/ServiceAdapterFactory.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>

ServiceAdapterFactory* ServiceAdapterFactory::appInstance() { return instance(); }

bool ServiceAdapterFactory::init(std::istream& in) {
    boost::property_tree::ptree document;
    boost::property_tree::read_xml(in, document);
    return init(document);
}

bool ServiceAdapterFactory::init(const boost::property_tree::ptree& document) {
    for (const auto& child : document.get_child("adapters")) {
        // A comment directly inside `adapters` counts as an adapter without a name.
        std::string name = child.second.get<std::string>("<xmlattr>.name");
        // Built completely before the map is touched, so an adapter that throws leaves an earlier
        // one of its name in place.
        auto adapter = std::make_shared<ServiceAdapter>(name, child.second);
        mAdapters[std::move(name)] = std::move(adapter);
    }
    return true;
}

bool ServiceAdapterFactory::init(const std::string& text) {
    std::istringstream in(text);
    return init(in);
}

bool ServiceAdapterFactory::initFromFile(const std::string& path) {
    // A file that cannot be opened leaves the stream failed, which read_xml reports by throwing
    // its parser error.
    std::ifstream in(path);
    return init(in);
}

bool ServiceAdapterFactory::hasAdapter(const std::string& name) const {
    return mAdapters.count(name) != 0;
}

std::shared_ptr<ServiceAdapter> ServiceAdapterFactory::getAdapter(const std::string& name) const {
    const auto found = mAdapters.find(name);
    return found == mAdapters.end() ? nullptr : found->second;
}
