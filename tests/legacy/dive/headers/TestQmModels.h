/*
 * Lets log decoders run in tests without a connected computer: a common base supplies the memory
 * layout and reads bookmarks, and four model classes each route log headers to the decoder of
 * their own layout. A call arrives through the DiveAbs interface with an offset, a length and a
 * log, and the model passes itself along so that the decoder can work through it. The decoder's
 * return value goes back unchanged.
 */
#pragma once

#include <memory>
#include <string>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/headers/Q22nLogHeader.h"
#include "legacy/dive/headers/Q23nLogHeader.h"
#include "legacy/dive/headers/Q24zLogHeader.h"
#include "legacy/dive/headers/Q26LogHeader.h"
#include "legacy/dive/headers/QmBookmark.h"

namespace divetest {

// The QM-upgrade models as far as their logs go: the log area of the family (start 400, 60000
// bytes, 64 KiB EEPROM) and the block slots wired to the models' decoders as the drivers wire
// them.
class TestQmModel : public DiveAbs {
public:
    // DiveAbs gets an empty host pointer, so these models have no host to reach a computer
    // through.
    TestQmModel() : DiveAbs(std::shared_ptr<Parley::CspHost>()) {}

    const configM* GetDeviceConfig() const override {
        // One static object serves every instance, so the returned pointer stays valid after the
        // model is gone. Its 65536 must agree with getEepromSize().
        static const configM config{"QM", 65536, 36, 400, 60000, 240, 333};
        return &config;
    }
    unsigned getEepromSize() override { return 65536; }
    std::string getDeviceFamily() override { return "test"; }
    std::string getClassName() override { return "TestQmModel"; }
    std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t length,
                                DiveLog& log) const override {
        return QmBookmark::ParseBookmark(*this, offset, length, log);
    }
};

class TestQ26Model : public TestQmModel {
public:
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) override {
        return Q26LogHeader::ParseLogHeader(*this, offset, length, log);
    }
    std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) const override {
        return Q26LogHeader::ParseGasChange(*this, offset, length, log);
    }
};

class TestQ22nModel : public TestQmModel {
public:
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) override {
        return Q22nLogHeader::ParseLogHeader(*this, offset, length, log);
    }
};

class TestQ23nModel : public TestQmModel {
public:
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) override {
        return Q23nLogHeader::ParseLogHeader(*this, mVersion2, offset, length, log);
    }
    std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) const override {
        return Q23nLogHeader::ParseGasChange(*this, mVersion2, offset, length, log);
    }

private:
    // Goes to both the header and the gas change decoder, so the two read a log by the same
    // version.
    bool mVersion2 = false;
};

class TestQ24zModel : public TestQmModel {
public:
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t length,
                                 DiveLog& log) override {
        return Q24zLogHeader::ParseLogHeader(*this, offset, length, log);
    }
};

}  // namespace divetest
