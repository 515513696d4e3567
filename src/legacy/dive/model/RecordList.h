#pragma once

#include <memory>
#include <new>
#include <vector>

namespace Kelvor {

// A list of profile records that owns its storage; without storage (a failed allocation) it
// stays empty and drops what is appended, as it does with a record it cannot store.
template <typename Record>
class RecordList {
public:
    RecordList() {
        try {
            mRecords = std::make_unique<std::vector<Record>>();
        } catch (const std::bad_alloc&) {
        }
    }
    RecordList(const RecordList& other) { *this = other; }
    RecordList& operator=(const RecordList& other) {
        if (this == &other) return *this;
        mRecords.reset();
        if (other.mRecords) {
            try {
                mRecords = std::make_unique<std::vector<Record>>(*other.mRecords);
            } catch (const std::bad_alloc&) {
            }
        }
        return *this;
    }
    RecordList(RecordList&&) noexcept = default;
    RecordList& operator=(RecordList&&) noexcept = default;

    unsigned size() const { return mRecords ? static_cast<unsigned>(mRecords->size()) : 0u; }
    // Null past the end.
    const Record* at(unsigned i) const {
        return mRecords && i < mRecords->size() ? &(*mRecords)[i] : nullptr;
    }
    Record* at(unsigned i) { return mRecords && i < mRecords->size() ? &(*mRecords)[i] : nullptr; }
    void push_back(const Record& record) {
        if (!mRecords) return;
        try {
            mRecords->push_back(record);
        } catch (const std::bad_alloc&) {
        }
    }

private:
    std::unique_ptr<std::vector<Record>> mRecords;
};

}  // namespace Kelvor
