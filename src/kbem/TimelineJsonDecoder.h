#pragma once

#include <functional>
#include <iosfwd>
#include <vector>

#include "kbem/JsonDecoder.h"
#include "kbem/TimelineJsonFormatter.h"

namespace BKFL {

// Decodes timeline logs (messages of nothing but samples of "Samples") and emits each sample
// as soon as the next one begins: as one JSON text written piecewise, or one callback per
// sample. Memory stays bounded by one sample.
class TimelineJsonDecoder : public JsonDecoder {
public:
    using SampleCallback = std::function<void(sjson::Object&)>;

    TimelineJsonDecoder(std::weak_ptr<KflDescriptor> registry, std::ostream* stream, bool embed);
    TimelineJsonDecoder(std::weak_ptr<KflDescriptor> registry, SampleCallback callback);

    // Whether every data chunk of the message belongs to a timeline sample. Works on a copy of
    // the registry. KbemException when the check costs more work than the message's size
    // allows; `work` (if given) receives the steps spent, for tests.
    static bool isValid(const KflDescriptor& registry, const std::vector<uint8_t>& message,
                        uint64_t* work = nullptr);

    size_t addChunk(const PathDescriptor* d, const unsigned char* data, int64_t size,
                    size_t available) override;
    bool isNewSample(const PathDescriptor* d) const;
    // Emits the last sample and ends the stream's document.
    void finalize();

private:
    void handleSample(sjson::Value& document);
    void outputSample(sjson::Value& sample);

    bool mEmbedAttributes = false;
    TimelineJsonFormatter mFormatter;
    bool mFirstSample = true;
    std::ostream* mStream = nullptr;
    SampleCallback mSampleCallback;
    std::string mText;  // reused for each sample's text
    // Bytes the meter held kept before the samples pending.
    uint64_t mKeptBeforeSample = 0;
};

}  // namespace BKFL
