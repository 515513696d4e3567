#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/value/StructureDataAccessor.h"
#include "lattice/middleware/value/StructureDataVisitor.h"

namespace lattice::services {

// The fields of one small record as a flat list in the order its data type describes them:
// every property adds its presence (1 or 0) and, when present, its value; an array adds its
// item count and then its items. Read as an accessor it feeds the structure writer; filled as a
// visitor it takes a decoded structure apart the same way. Fixed room, no allocation; texts
// are not copied and must outlive the record.
class RecordFields final {
public:
    // Enough for the largest metadata record (64 structure properties of four fields).
    static constexpr std::size_t kCapacity = 1100;

    RecordFields() : mAccessor(*this), mVisitor(*this) {}
    RecordFields(const RecordFields&) = delete;
    RecordFields& operator=(const RecordFields&) = delete;

    void clear() {
        mCount = 0;
        mRead = 0;
        mOverflow = false;
        mAccessor.reset();
    }

    // Building.
    RecordFields& number(std::int64_t value);
    RecordFields& text(const char* value);
    RecordFields& present(bool isPresent = true) { return number(isPresent ? 1 : 0); }
    // A required or present property with a number or a text.
    RecordFields& property(std::int64_t value) { return present().number(value); }
    RecordFields& property(const char* value) { return present().text(value); }

    // Reading back, in order. next* answer false past the end or on a kind mismatch.
    void rewind() { mRead = 0; }
    bool nextNumber(std::int64_t& value);
    bool nextText(const char*& value);
    // A property's presence followed by its number; absent: false with value untouched.
    bool nextProperty(std::int64_t& value);
    bool overflowed() const { return mOverflow; }
    std::size_t size() const { return mCount; }

    // What the structure writer reads the record from (from the start).
    IStructureDataAccessor& accessor() { return mAccessor; }
    // What a structure walk fills the record with.
    IStructureDataVisitor& visitor() { return mVisitor; }

private:
    struct Field {
        bool isText;
        std::int64_t number;
        const char* text;
    };

    class Accessor final : public IStructureDataAccessor {
    public:
        explicit Accessor(RecordFields& fields) : mFields(fields) {}
        // A walk that failed half-way leaves its depth behind.
        void reset() { mDepth = 0; }
        bool getScalarValue(bool& value) override { return scalar(value); }
        bool getScalarValue(signed char& value) override { return scalar(value); }
        bool getScalarValue(unsigned char& value) override { return scalar(value); }
        bool getScalarValue(short& value) override { return scalar(value); }
        bool getScalarValue(unsigned short& value) override { return scalar(value); }
        bool getScalarValue(int& value) override { return scalar(value); }
        bool getScalarValue(unsigned int& value) override { return scalar(value); }
        bool getScalarValue(long long& value) override { return scalar(value); }
        bool getScalarValue(unsigned long long& value) override { return scalar(value); }
        bool getScalarValue(float& value) override { return scalar(value); }
        bool getScalarValue(double& value) override { return scalar(value); }
        bool getScalarValue(const char*& value) override { return mFields.nextText(value); }
        bool enterEnumeration(std::uint16_t, const EnumerationItemNameToValueMapper&) override {
            return true;
        }
        bool exitEnumeration(std::uint16_t) override { return true; }
        // Every walk (length, validation, writing) starts again at the first field.
        bool enterStructure(std::uint16_t) override {
            if (mDepth++ == 0) {
                mFields.rewind();
            }
            return true;
        }
        bool exitStructure(std::uint16_t) override {
            --mDepth;
            return true;
        }
        bool enterProperty(std::uint16_t, bool required, bool& isPresent) override;
        bool exitProperty(std::uint16_t) override { return true; }
        bool enterArray(std::uint16_t, std::uint16_t& count) override;
        bool exitArray(std::uint16_t) override { return true; }
        bool enterArrayItem(unsigned long) override { return true; }
        bool exitArrayItem() override { return true; }

    private:
        template <typename T>
        bool scalar(T& value) {
            std::int64_t n = 0;
            if (!mFields.nextNumber(n)) {
                return false;
            }
            value = static_cast<T>(n);
            return true;
        }
        RecordFields& mFields;
        int mDepth = 0;
    };

    class Visitor final : public IStructureDataVisitor {
    public:
        explicit Visitor(RecordFields& fields) : mFields(fields) {}
        void onScalarValue(bool value) override { mFields.number(value ? 1 : 0); }
        void onScalarValue(signed char value) override { mFields.number(value); }
        void onScalarValue(short value) override { mFields.number(value); }
        void onScalarValue(int value) override { mFields.number(value); }
        void onScalarValue(long long value) override { mFields.number(value); }
        void onScalarValue(unsigned char value) override { mFields.number(value); }
        void onScalarValue(unsigned short value) override { mFields.number(value); }
        void onScalarValue(unsigned int value) override { mFields.number(value); }
        void onScalarValue(unsigned long long value) override {
            mFields.number(static_cast<std::int64_t>(value));
        }
        void onScalarValue(float value) override {
            mFields.number(static_cast<std::int64_t>(value));
        }
        void onScalarValue(double value) override {
            mFields.number(static_cast<std::int64_t>(value));
        }
        void onScalarValue(const char* value) override { mFields.text(value); }
        void enterEnumeration(std::uint16_t) override {}
        void exitEnumeration(std::uint16_t) override {}
        void onEnumerationValue(signed char value, std::uint16_t) override {
            mFields.number(value);
        }
        void onEnumerationValue(short value, std::uint16_t) override { mFields.number(value); }
        void onEnumerationValue(int value, std::uint16_t) override { mFields.number(value); }
        void onEnumerationValue(unsigned char value, std::uint16_t) override {
            mFields.number(value);
        }
        void onEnumerationValue(unsigned short value, std::uint16_t) override {
            mFields.number(value);
        }
        void onEnumerationValue(unsigned int value, std::uint16_t) override {
            mFields.number(value);
        }
        void enterStructure(std::uint16_t) override {}
        void exitStructure(std::uint16_t) override {}
        void enterProperty(std::uint16_t, bool hasValue) override { mFields.present(hasValue); }
        void exitProperty(std::uint16_t) override {}
        void enterArray(std::uint16_t, unsigned long itemCount) override {
            mFields.number(static_cast<std::int64_t>(itemCount));
        }
        void exitArray(std::uint16_t) override {}
        void enterArrayItem() override {}
        void exitArrayItem() override {}

    private:
        RecordFields& mFields;
    };

    Field mFields[kCapacity];
    std::size_t mCount = 0;
    std::size_t mRead = 0;
    bool mOverflow = false;
    Accessor mAccessor;
    Visitor mVisitor;
};

}  // namespace lattice::services
