#include "kbem/EncoderBase.h"

#include <algorithm>

namespace BKFL {

namespace {
constexpr uint32_t kMagic = 0x4D45424B;  // "KBEM" as little-endian bytes
// The four version digits as they stand in the header (written little-endian).
constexpr uint32_t headerVersion(uint32_t version) {
    return ((version & 0xFF) << 24) | ((version >> 8 & 0xFF) << 16) |
           ((version >> 16 & 0xFF) << 8) | (version >> 24);
}
}  // namespace

EncoderBase::EncoderBase(std::weak_ptr<KflDescriptor> registry)
    : mState(std::make_shared<EncoderState>()),
      mDescriptors(std::move(registry)),
      mBuilder(mState) {
    handleDescriptors();
}

EncoderBase::~EncoderBase() = default;

void EncoderBase::handleDescriptors() {
    mGroupsOfMember.clear();
    mFirstMembers.clear();
    auto r = mDescriptors.lock();
    if (!r) return;
    std::vector<DescriptorPtr> all = r->getDescriptors();
    // These walks come before the encode's meter, whose budget is the client's input, and are
    // not charged to it: each is linear in the registry, whose registration its own meter
    // charged for the descriptor bytes, and runs once per encode (KflParser makes one encoder
    // an encode, and the encoder calls this once, from its constructor).
    // bound: one step per descriptor of the registry, one encoder an encode
    for (const auto& d : all) {
        if (d->type != PathDescriptor::GROUP) continue;
        // Each group is met once: a member it lists twice is already at the back.
        // bound: the group's members, registered with the group (all groups: the registry's size)
        for (uint16_t m : d->groupIds) {
            auto& groups = mGroupsOfMember[m];
            if (groups.empty() || groups.back() != d->id) groups.push_back(d->id);
        }
    }
    // bound: one step per descriptor of the registry, one encoder an encode
    for (const auto& d : all) {
        if (mGroupsOfMember.count(d->id) || !d->plusMarker ||
            d->type == PathDescriptor::ALIAS_OPENING || d->type == PathDescriptor::ALIAS_CLOSING)
            continue;
        size_t dot = d->path.rfind('.');
        std::string container = dot == std::string::npos ? std::string() : d->path.substr(0, dot);
        std::string name = dot == std::string::npos ? d->path : d->path.substr(dot + 1);
        mFirstMembers.emplace(container, name);
    }
}

void EncoderBase::init(uint64_t maxChunkSize) {
    mBuilder.reset();
    mBuilder.mMaxChunkSize = maxChunkSize;
    uint32_t version = kKbemVersion0102;
    if (auto r = mDescriptors.lock()) {
        uint8_t support = r->arraySupport();
        if (support & 4)
            version = kKbemVersion0113;
        else if (support & 2)
            version = kKbemVersion0112;
    }
    mBuilder.addMsgHeader(kMagic, headerVersion(version));
}

std::string EncoderBase::pathFromDescriptor(const std::string& path) const {
    auto r = mDescriptors.lock();
    if (!r) return path;
    DescriptorPtr d = r->getAliasOpening(path);
    return d ? d->aliasName : path;
}

void EncoderBase::startPaths(size_t bound) {
    mPathBound = bound;
    mBeyond.assign(bound + 1, '.');
    mPathBytes = 0;
}

const std::string& EncoderBase::childPath(const std::string& parent, const std::string& name,
                                          std::string& storage) {
    if (parent.size() > mPathBound) return mBeyond;
    if (name.empty()) return parent;
    const size_t size = parent.empty() ? name.size() : parent.size() + 1 + name.size();
    if (size > mPathBound) return mBeyond;
    storage.reserve(size);
    if (!parent.empty()) {
        storage = parent;
        storage += '.';
    }
    storage += name;
    mPathBytes += size;
    return storage;
}

}  // namespace BKFL
