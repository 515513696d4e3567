#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbem/KflDescriptor.h"
#include "platform/json/Value.h"

namespace BKFL {

// Splits decoded timeline documents into parts by source, days and sample count, writes them
// as files or returns their text, and converts samples between their decoded form and their
// transport form (R-R intervals as one text, attributes as one JSON string).
class TimelineJsonFormatter {
public:
    class IFilenameAdaptor {
    public:
        virtual ~IFilenameAdaptor() = default;
        virtual std::string convert(const std::string& name) const = 0;
    };

    class DummyFilenameAdaptor : public IFilenameAdaptor {
    public:
        std::string convert(const std::string& name) const override { return name; }
    };

    struct Options {
        uint32_t samplesPerFile = 100000;
        uint32_t daysPerFile = 7;
        bool splitBySource = false;
        IFilenameAdaptor* adaptor = nullptr;

        const IFilenameAdaptor& filenameAdaptor() const;
    };

    class TimeBasedSampleStore {
    public:
        TimeBasedSampleStore(const Options& options, boost::posix_time::ptime start,
                             boost::posix_time::ptime end);
        void init();
        // Takes the sample (moving from it) when its time fits the part's window.
        bool store(sjson::Object& sample, boost::posix_time::ptime time);
        bool store(sjson::Object&& sample);
        bool isFull() const;
        sjson::Array& samples();
        void clear();
        bool isInTimeLimitBelow(boost::posix_time::ptime time) const;
        bool isInTimeLimitAbove(boost::posix_time::ptime time) const;
        bool isTimed() const { return !mStart.is_special() && !mEnd.is_special(); }
        // Whether store() would take a sample of time t.
        bool takes(boost::posix_time::ptime t) const;
        boost::posix_time::ptime start() const { return mStart; }
        const sjson::Object& document() const { return mDocument; }

    private:
        sjson::Object mDocument;
        Options mOptions;
        boost::posix_time::ptime mStart;
        boost::posix_time::ptime mEnd;
    };

    TimelineJsonFormatter(std::weak_ptr<KflDescriptor> registry, const Options& options,
                          const std::string& outputPath);

    // The parts: file names when an output path is set, JSON texts otherwise.
    std::vector<std::string> split(sjson::Value& document);
    bool splitSamples(sjson::Object& root, std::vector<std::string>& parts);
    bool output(const sjson::Value& value, std::vector<std::string>& parts);
    bool writeSamples(TimeBasedSampleStore& store, std::vector<std::string>& parts);

    // "YYYY-MM-DDThh:mm:ss.fff+hh:mm" to UTC; not-a-date-time for a text of another length.
    static boost::posix_time::ptime iso8601TimeConversion(const std::string& text);

    void convertIBItoData(sjson::Object& sample) const;
    void embedAttributes(sjson::Object& sample) const;
    static void embedNodes(std::weak_ptr<KflDescriptor> registry, sjson::Value& document);
    static void expandEmbeddedNodes(std::weak_ptr<KflDescriptor> registry, sjson::Value& document);
    static void expandEmbeddedNodes(std::weak_ptr<KflDescriptor> registry,
                                    boost::property_tree::ptree& document);
    void expandAttributes(sjson::Object& sample) const;
    void expandAttributes(boost::property_tree::ptree& sample) const;
    void convertDatatoIBI(sjson::Object& sample) const;
    void convertDatatoIBI(boost::property_tree::ptree& sample) const;

    bool hasIbi() const { return mHasIbi; }
    // Stores asked whether they take a timed sample, for tests of the work done.
    uint64_t storeChecks() const { return mStoreChecks; }
    const std::string& attributeNamespace() const { return mAttributeNamespace; }

private:
    // The file name of part n, or empty when the output path is not a usable pattern.
    std::string partFileName(int n) const;

    Options mOptions;
    bool mHasIbi = false;
    std::string mAttributeNamespace;
    int32_t mFileCounter = 0;
    uint64_t mStoreChecks = 0;
    std::string mOutputPath;
};

}  // namespace BKFL
