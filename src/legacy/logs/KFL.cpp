/*
 * Turns decoded logs held as property trees into KFL XML files. saveLogs builds a new document per
 * log from the device node, the optional settings and the log's own parts; saveLog completes a log
 * that already is a KFL document, or wraps a raw one and passes it to saveLogs. Both take the
 * device block from compileLogDeviceInfo and end in writeDocument, whose exception passes through
 * to the caller.
 */
#include "legacy/logs/KFL.h"

#include "core/common/DebugLog.h"
#include "core/common/FileReplace.h"
#include "core/common/Version.h"
#include "legacy/logs/KflNamespace.h"
#include "legacy/model/base/DeviceFileName.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <locale>
#include <sstream>

namespace Logging {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using ptree = KFL::ptree;

namespace {

// Every document carries this one constant, whenever it was written.
const char* const kModified = "2012-09-22T10:39:51";

// put overwrites an attribute that is already there, so a KFL log completed by saveLog gets these
// values without duplicates.
void setRootAttributes(ptree& kfl) {
    kfl.put("<xmlattr>.SdkVersion", Vellum::getVersionString());
    kfl.put("<xmlattr>.Modified", kModified);
    kfl.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    kfl.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    kfl.put("<xmlattr>.xmlns", kKflNamespace);
}

// Replaces the file whole; a failure raises the XML writer's error, as a direct write would.
void writeDocument(const fs::path& file, const ptree& document) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "KFL::Saving KFL file as %s",
                 file.string().c_str());
    const auto settings = pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
    const auto result = Util::replaceFile(
        file, [&](std::ostream& out) { pt::write_xml(out, document, settings); }, std::ios::out);
    if (result == Util::FileWriteResult::kCannotOpen) {
        throw pt::xml_parser_error("Cannot open file", file.string(), 0);
    }
    if (result != Util::FileWriteResult::kOk) {
        throw pt::xml_parser_error("write error", file.string(), 0);
    }
}

// A settings number as a single-precision value with 9 significant digits.
std::string singleText(const ptree& settings, const char* key) {
    // Throws when the key is missing or its text is no number; saveLogs catches that and leaves
    // out the whole personal block.
    const float value = settings.get_child(key).get_value<float>();
    std::ostringstream out;
    // The classic locale keeps the decimal point a dot whatever the global locale. Nine digits
    // tell any two floats apart, so 1.8 comes out as 1.79999995.
    out.imbue(std::locale::classic());
    out.precision(9);
    out << value;
    return out.str();
}

// Gives all fields or throws, so a document never holds half of them. Only the year of birth is
// known and the date is filled up to 1 January: 1980 becomes 1980-01-01.
ptree personalBlock(const ptree& settings) {
    ptree personal;
    personal.put("BirthDay", settings.get_child("personal.birthyear").data() + "-01-01");
    const auto gender = settings.get_child("personal.gender").get_value<unsigned short>();
    personal.put("Gender", gender != 0 ? "Male" : "Female");
    personal.put("Length", singleText(settings, "personal.height"));
    personal.put("Weight", singleText(settings, "personal.weight"));
    personal.put("RestHR", singleText(settings, "personal.heartrate.rest"));
    personal.put("MaxHR", singleText(settings, "personal.heartrate.max"));
    personal.put("ActivityLevel", singleText(settings, "personal.activitylevel"));
    return personal;
}

// Windows allows no colon in a file name: 10:20:30 becomes 10_20_30.
std::string withUnderscores(std::string text) {
    std::replace(text.begin(), text.end(), ':', '_');
    return text;
}

}  // namespace

bool LogNodeOrder::operator()(const ptree::value_type& a, const ptree::value_type& b) const {
    static const char* const kOrder[] = {"Header", "Device", "Apps", "Samples", "R-R"};
    const auto rank = [](const std::string& key) {
        // A key that is not listed gets the end position, 5, and so sorts behind R-R at 4.
        return std::find(std::begin(kOrder), std::end(kOrder), key) - std::begin(kOrder);
    };
    return rank(a.first) < rank(b.first);
}

void KFL::mergeValueNode(ptree& target, const ptree& source, const std::string& targetKey,
                         const std::string& sourceKey) {
    // Keys are dotted paths, and only the text is copied, not the children. A later merge to the
    // same target overwrites the earlier one.
    const auto value = source.get_child_optional(sourceKey.empty() ? targetKey : sourceKey);
    if (value) target.put(targetKey, value->data());
}

ptree KFL::compileLogDeviceInfo(const ptree& device, const ptree& log) {
    ptree info;
    // A copy, not a reference: the default tree is a temporary that dies with this statement.
    const ptree logDevice = log.get_child("Device", ptree());
    mergeValueNode(info, device, "Name", "name");
    mergeValueNode(info, device, "SerialNumber", "serial");
    mergeValueNode(info, device, "Info.SW", "version.software");
    // Must follow the merge from the device, since the last one written wins.
    mergeValueNode(info, logDevice, "Info.SW", "Info.SW");
    mergeValueNode(info, device, "Info.HW", "version.hardware");
    mergeValueNode(info, device, "Info.BSL", "version.bsl");
    mergeValueNode(info, logDevice, "Info.SWBuildDateTime", "Info.SWBuildDateTime");
    return info;
}

bool KFL::saveLogs(const ptree& tree, const fs::path& directory) {
    // No logs counts as success. Once there are logs, a missing device node makes get_child throw.
    if (!tree.get_child_optional("logs")) return true;
    const ptree& device = tree.get_child("device");
    const ptree& logs = tree.get_child("logs");

    boost::optional<ptree> personal;
    if (const auto settings = tree.get_child_optional("settings")) {
        try {
            personal = personalBlock(*settings);
        } catch (const std::exception& e) {
            ____debugOut(
                LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                "KFL::saveLogs: skipping personal info because not available on the device (%s)",
                e.what());
        }
    }

    // Counts written documents, not entries, so a skipped log leaves no gap in the numbers.
    unsigned count = 0;
    for (const auto& entry : logs) {
        const ptree& log = entry.second;
        const auto header = log.get_child_optional("header");
        if (!header) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "saveLogs: found invalid log without header, skipping");
            continue;
        }
        // Throws when the header has no DateTime, which ends the run; documents written before it
        // stay.
        const std::string dateTime = log.get_child("header.DateTime").data();

        ptree deviceLog;
        // The reference stays valid while siblings are added, and is used again for the laps
        // below.
        ptree& head = deviceLog.add_child("Header", *header);
        if (personal) head.add_child("Personal", *personal);
        deviceLog.add_child("Device", compileLogDeviceInfo(device, log));
        head.put("DateTime", dateTime);
        if (const auto apps = log.get_child_optional("Apps")) deviceLog.add_child("Apps", *apps);
        if (const auto samples = log.get_child_optional("Samples")) {
            if (!samples->empty()) {
                ptree& out = deviceLog.add_child("Samples", ptree());
                // Each child is written as Sample, whatever its key was in the source.
                for (const auto& sample : *samples) out.add_child("Sample", sample.second);
            }
        }
        if (const auto ibi = log.get_child_optional("IBI")) {
            deviceLog.put("R-R.Data", ibi->data());
        }
        if (const auto laps = log.get_child_optional("Laps")) {
            deviceLog.add_child("Laps", *laps);
            head.put("ManualLaps", "Yes");
        }

        ptree document;
        ptree& kfl = document.add_child("kfl", ptree());
        kfl.add_child("DeviceLog", deviceLog);
        setRootAttributes(kfl);

        // ".kfl" is appended: a fraction of a second in the time must not be taken for an
        // extension, which would drop the counter and let logs of one second overwrite each
        // other.
        const std::string name = Vellum::fileNameFromDeviceText(device.get_child("serial").data() +
                                                                "-" + withUnderscores(dateTime) +
                                                                "-" + std::to_string(count)) +
                                 ".kfl";
        writeDocument(directory / name, document);
        ++count;
    }
    return true;
}

bool KFL::saveLog(const std::string& fileName, const ptree& tree, ptree& log,
                  const fs::path& directory) {
    const auto device = tree.get_child_optional("device");
    // The device block cannot be built without a device, so nothing is written, yet the call
    // reports success.
    if (!device) return true;
    const auto deviceLog = log.get_child_optional("kfl.DeviceLog");
    if (!deviceLog) {
        // A copy, so that the caller's tree does not gain the log.
        ptree copy = tree;
        copy.put_child("logs.log", log);
        saveLogs(copy, directory);
        return true;
    }
    setRootAttributes(log.get_child("kfl"));
    // The new block is compiled from the old one before replacing it, which is how the log's own
    // software version survives.
    deviceLog->put_child("Device", compileLogDeviceInfo(*device, *deviceLog));
    if (deviceLog->get_child_optional("Laps") && deviceLog->get_child_optional("Header")) {
        deviceLog->put("Header.ManualLaps", "Yes");
    }
    // put_child appends a Device that was not there before, behind the samples; the sort brings it
    // up after Header.
    deviceLog->sort(LogNodeOrder());
    writeDocument(directory / fileName, log);
    return true;
}

}  // namespace Logging
