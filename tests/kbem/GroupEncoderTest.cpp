/*
 * Checks how group records are built, from single values up to bounded chunks. A small fixture
 * registers descriptors from text and makes encoders over one registry and one shared state; tests
 * feed values through add and compare getData byte for byte, or look at the queue of members still
 * awaited. Later tests drive the two structures beneath, the member queue and the record slots,
 * directly and against plain containers. Descriptors have to be defined before an encoder is made,
 * because the encoder is given its group's descriptor at construction.
 */
#include "kbem/GroupEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "KbemTestUtil.h"
#include "kbem/EncoderState.h"
#include "kbem/JsonEncoder.h"
#include "kbem/KflParser.h"

using namespace BKFL;
using Bytes = std::vector<uint8_t>;

namespace {

// Registry and state are held by shared pointer, so encoders made from one fixture work on the
// same two objects, and copying a fixture shares them too.
struct Fixture {
    std::shared_ptr<KflDescriptor> registry = std::make_shared<KflDescriptor>();
    std::shared_ptr<EncoderState> state = std::make_shared<EncoderState>();

    // Returns the fixture itself so that definitions chain; members are written ahead of the group
    // that names them.
    Fixture& define(uint16_t id, const std::string& text) {
        auto payload = descriptorPayload(id, text);
        registry->parseDescriptor(payload.data(), payload.size());
        return *this;
    }
    std::vector<DescriptorPtr> list(uint16_t id) const { return {registry->getDescriptor(id)}; }
    GroupEncoder encoder(uint16_t group, uint64_t max, bool anyOrder) const {
        return GroupEncoder(registry, state, registry->getDescriptor(group), max, anyOrder);
    }
};

// A complete record of group 100 is 3 bytes: one for member 1 and two, low byte first, for member
// 2. The size checks in the tests below rest on that.
Fixture twoMembers() {
    Fixture f;
    f.define(1, "<PTH>G.A\n<FRM>uint8\n").define(2, "<PTH>G.B\n<FRM>uint16\n").define(100, "<GRP>1,2\n");
    return f;
}

}  // namespace

TEST(GroupEncoderTest, RecordsInMemberOrder) {
    Fixture f = twoMembers();
    GroupEncoder ordered = f.encoder(100, 0, false);
    // 513 is 0x0201 and 514 is 0x0202, so the records are 05 01 02 and 06 02 02. Both go into a
    // single chunk: id 0x64 (100), size 6, then the six bytes.
    for (auto [id, v] : {std::pair<uint16_t, int>{1, 5}, {2, 513}, {1, 6}, {2, 514}})
        EXPECT_TRUE(ordered.add(f.list(id), sjson::Value(v), 0));
    EXPECT_EQ(ordered.getData(), (Bytes{0x64, 0x06, 0x05, 0x01, 0x02, 0x06, 0x02, 0x02}));

    GroupEncoder any = f.encoder(100, 0, true);
    // Member 2 comes first here, yet the bytes come out in member order: the value waits in its
    // slot until member 1 arrives.
    EXPECT_TRUE(any.add(f.list(2), sjson::Value(513), 0));
    EXPECT_TRUE(any.add(f.list(1), sjson::Value(5), 0));
    EXPECT_EQ(any.getData(), (Bytes{0x64, 0x03, 0x05, 0x01, 0x02}));
}

TEST(GroupEncoderTest, ChunksSplitUnderTheMaximum) {
    Fixture f = twoMembers();
    // Two records take 2 header bytes plus 6 payload bytes, exactly the maximum of 8. A third
    // would make 11, so it opens a second chunk of size 3.
    GroupEncoder g = f.encoder(100, 8, false);
    for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(g.add(f.list(1), sjson::Value(r), 0));
        EXPECT_TRUE(g.add(f.list(2), sjson::Value(r), 0));
    }
    EXPECT_EQ(g.getData(), (Bytes{0x64, 0x06, 0, 0, 0, 1, 1, 0, 0x64, 0x03, 2, 2, 0}));

    // Little room before the next boundary: the record stays, it is refused only when its
    // own chunk is too large.
    GroupEncoder late = f.encoder(100, 8, false);
    // The finished chunk is 2 + 3 = 5 bytes, which is more than the 3 left after 5 of 8 but still
    // within 8 by itself, so both values are accepted.
    EXPECT_TRUE(late.add(f.list(1), sjson::Value(1), 5));
    EXPECT_TRUE(late.add(f.list(2), sjson::Value(1), 5));
    EXPECT_EQ(late.getData(), (Bytes{0x64, 0x03, 1, 1, 0}));

    GroupEncoder tiny = f.encoder(100, 4, false);
    EXPECT_TRUE(tiny.add(f.list(1), sjson::Value(1), 0));
    // With member 1 alone the chunk would be 3 bytes and fits in 4; member 2 brings it to 5, so
    // the refusal comes only at the second value.
    EXPECT_FALSE(tiny.add(f.list(2), sjson::Value(1), 0));
    EXPECT_EQ(tiny.mStatus, GroupEncoder::REJECTED);
}

TEST(GroupEncoderTest, RejectionAndQueues) {
    Fixture f = twoMembers();
    f.define(3, "<PTH>G.C\n<FRM>uint8\n").define(4, "<PTH>G.D\n<FRM>uint8\n");
    f.define(200, "<GRP>3,4\n").define(101, "<GRP>1,200\n").define(102, "<GRP>1,2,2,2\n");
    GroupEncoder g = f.encoder(100, 0, false);
    // A value that is no member gives false either way, and mStatus tells the two cases apart:
    // REJECTED when nothing has been recorded, RECORD_DONE when the last record is complete and
    // the caller can close it.
    EXPECT_FALSE(g.add(f.list(3), sjson::Value(1), 0));
    EXPECT_EQ(g.mStatus, GroupEncoder::REJECTED);
    g.add(f.list(1), sjson::Value(1), 0);
    g.add(f.list(2), sjson::Value(1), 0);
    EXPECT_FALSE(g.add(f.list(3), sjson::Value(1), 0));
    EXPECT_EQ(g.mStatus, GroupEncoder::RECORD_DONE);

    // Group 101 names group 200, whose members 3 and 4 take its place in the queue.
    EXPECT_EQ(f.encoder(101, 0, false).mQueue.ids(), (std::vector<uint16_t>{1, 3, 4}));

    GroupEncoder repeated = f.encoder(102, 0, false);
    // Group 102 lists member 2 three times, but one value for it completes the record: the payload
    // is 1, then 2 and 0, with no room kept for the repeats.
    repeated.add(f.list(1), sjson::Value(1), 0);
    EXPECT_FALSE(repeated.isValid());
    repeated.add(f.list(2), sjson::Value(2), 0);
    EXPECT_TRUE(repeated.isValid());
    EXPECT_EQ(repeated.getData(), (Bytes{0x66, 0x03, 1, 2, 0}));
}

TEST(GroupEncoderTest, NamedArrayCountsExpandTheQueue) {
    Fixture f;
    f.registry->setVersion(kKbemVersion0113);
    f.define(1, "<PTH>Lap.Time\n<FRM>uint8\n").define(2, "<PTH>Laps[&1\n<FRM>uint16\n");
    f.define(3, "<PTH>X\n<FRM>uint8\n").define(100, "<GRP>3,2\n");
    // No elements complete the record, and the next record's queue (3, 2) is set up.
    struct Case {
        // Count 3 completes members 3 and 2 and leaves three items of id 1 awaited. A negative
        // count acts as zero, and 2000000000 is held to the limit of 10 set below.
        sjson::Value count;
        size_t queued;
    } cases[] = {{sjson::Value(0), 2}, {sjson::Value(3), 3}, {sjson::Value(-5), 2},
                 {sjson::Value(2000000000), 10}};
    for (const auto& c : cases) {
        GroupEncoder g = f.encoder(100, 0, true);
        g.setCountLimit(10);
        g.add(f.list(3), sjson::Value(1), 0);
        g.add(f.list(2), c.count, 0);
        EXPECT_EQ(g.mQueue.size(), c.queued);
    }
}

// A record laid out member by member appends each slot at the end: no slot's label moves, so
// laying out n members is n steps, whatever n; slots placed between others still keep order.
TEST(GroupEncoderTest, AppendedSlotsAreNotRelabelled) {
    for (uint32_t n : {1000u, 100000u}) {
        RecordSlots slots;
        for (uint32_t i = 0; i < n; ++i) slots.append(uint16_t(i % 7));
        EXPECT_EQ(slots.relabelled(), 0u) << n;
        // Between the first two slots of id 0: relabelling there still keeps the order.
        slots.insertAfter(slots.firstEmpty(0), {9}, 100);
        // Taking the first empty slot of each id in the order of appending fills every appended
        // slot exactly once.
        for (uint32_t i = 0; i < n; ++i) slots.fill(slots.firstEmpty(uint16_t(i % 7)), {uint8_t(i % 7)});
        for (int k = 0; k < 100; ++k) slots.fill(slots.firstEmpty(9), {9});
        std::vector<uint8_t> out;
        slots.appendTo(out);
        ASSERT_EQ(out.size(), n + 100u) << n;
        EXPECT_EQ(out[0], 0) << n;
        // The 100 inserted slots follow the first slot, so the appended slot i, for i from 1, ends
        // up at position 100 + i.
        for (int k = 1; k <= 100; ++k) ASSERT_EQ(out[k], 9) << n;
        for (uint32_t i = 1; i < n; ++i) ASSERT_EQ(out[100 + i], i % 7) << n;
    }
}

// Records of a thousand-member group, one value each, lay out every member of each record:
// the slots are charged at their cost, so an encode lays out at most a quarter as many as its
// budget has steps before it is refused.
TEST(GroupEncoderTest, SlotsAreChargedAtTheirCost) {
    MessageBuilder m("0102");
    std::string group = "<GRP>";
    std::vector<std::string> paths;
    for (int i = 1; i <= 1000; ++i) paths.push_back("<PTH>S.m" + std::to_string(i));
    for (int i = 1; i <= 1000; ++i) {
        m.descriptor(uint16_t(i), {paths[size_t(i - 1)].c_str(), "<FRM>uint8"});
        group += (i > 1 ? "," : "") + std::to_string(i);
    }
    m.descriptor(1001, {"<PTH>S", group.c_str()});
    auto parser = std::make_unique<KflParser>();
    parser->decode(m.bytes().data(), m.bytes().size());
    std::string json = "{\"S\":[";
    // Each element is 8 characters and gives one of a thousand members, so laying out all 3000
    // records would take 3000000 slots for about 27000 bytes of text.
    for (int i = 0; i < 3000; ++i) json += std::string(i ? "," : "") + "{\"m1\":1}";
    json += "]}";
    JsonEncoder encoder(parser->descriptor());
    try {
        // Whether the encode is refused is not what is tested; the slot count is read either way.
        encoder.encode(json, 0);
    } catch (const KbemException&) {
    }
    const uint64_t steps =
        JsonEncoder::kEncodeWorkPerByte * json.size() + JsonEncoder::kEncodeWorkFloor;
    // More than 1000 slots means that a second record was begun, so the upper bound below is not
    // met merely by stopping early. The extra 2000 allows for two whole records.
    EXPECT_GT(encoder.groupSlots(), 1000u);
    EXPECT_LE(encoder.groupSlots(), steps / GroupEncoder::kStepsPerSlot + 2000);
}

// Random operations on the member queue and the record slots, against plain lists searched
// from the front: short records are scanned, long ones indexed, and records that grow past
// the point where the index is made, shrink and grow again give the same answers throughout.
TEST(GroupEncoderTest, QueueAndSlotsAnswerAsPlainListsAcrossTheirIndex) {
    // A fixed seed, with the remainder taken instead of a library distribution, gives the same
    // sequence on every platform, so a failing round can be repeated.
    std::mt19937 random(149);
    const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int round = 0; round < 300; ++round) {
        IdQueue queue;
        std::deque<uint16_t> ids;
        // At most six different ids, so that repeats are common and finding the first of several
        // equal ids is really exercised.
        const uint32_t alphabet = 1 + pick(6);
        const uint32_t steps = pick(4) == 0 ? 400 : 40;
        for (uint32_t step = 0; step < steps; ++step) {
            const uint16_t id = uint16_t(pick(alphabet));
            // Above 80 ids only the removing cases 0 to 2 can be drawn, so a long queue shrinks
            // before it may grow again.
            switch (pick(ids.size() > 80 ? 3 : 6)) {
                case 0: {
                    auto at = std::find(ids.begin(), ids.end(), id);
                    ASSERT_EQ(queue.eraseFirst(id), at != ids.end());
                    if (at != ids.end()) ids.erase(at);
                    break;
                }
                case 1:
                    if (!ids.empty()) {
                        queue.popFront();
                        ids.pop_front();
                    }
                    break;
                case 2:
                    if (pick(40) == 0) {
                        queue.clear();
                        ids.clear();
                    }
                    break;
                case 3:
                case 4:
                    queue.pushBack(id);
                    ids.push_back(id);
                    break;
                default:
                    queue.pushFront(id);
                    ids.push_front(id);
            }
            ASSERT_EQ(queue.size(), ids.size());
            ASSERT_EQ(queue.ids(), std::vector<uint16_t>(ids.begin(), ids.end()));
            if (!ids.empty()) {
                ASSERT_EQ(queue.front(), ids.front());
            }
            // Places are relative: only their order is the queue's.
            std::vector<std::pair<int64_t, std::ptrdiff_t>> firsts;
            for (uint16_t k = 0; k < alphabet; ++k) {
                ASSERT_EQ(queue.count(k), size_t(std::count(ids.begin(), ids.end(), k)));
                const auto at = std::find(ids.begin(), ids.end(), k);
                const auto place = queue.firstPlace(k);
                ASSERT_EQ(place.has_value(), at != ids.end());
                if (place) firsts.push_back({*place, at - ids.begin()});
            }
            // After sorting by place, the list positions must rise as well. For a queue 3, 1, 3
            // the first place of id 3 has to be below that of id 1, whatever the numbers are.
            std::sort(firsts.begin(), firsts.end());
            for (size_t i = 1; i < firsts.size(); ++i)
                ASSERT_LT(firsts[i - 1].second, firsts[i].second) << "round " << round;
        }

        RecordSlots slots;
        // Slot numbers in record order, each with its id and bytes (empty while it waits).
        std::vector<size_t> order;
        // Entry 0 is a filler that never enters the order: slots are numbered from 1 as they are
        // made, so an index here equals the slot number.
        std::vector<std::pair<uint16_t, Bytes>> made(1);
        const auto firstEmpty = [&](uint16_t id) {
            for (size_t s : order)
                if (made[s].first == id && made[s].second.empty()) return s;
            return RecordSlots::kNone;
        };
        for (uint32_t step = 0; step < steps; ++step) {
            const uint16_t id = uint16_t(pick(alphabet));
            const uint32_t kind = pick(5);
            if (kind <= 1) {
                slots.append(id);
                order.push_back(made.size());
                made.push_back({id, {}});
            } else if (kind == 2) {
                // kNone, drawn or because no slot of the id is waiting, means insertion at the end
                // of the record.
                const size_t after = pick(3) == 0 ? RecordSlots::kNone : firstEmpty(id);
                const std::vector<uint16_t> item{uint16_t(pick(alphabet)), uint16_t(pick(alphabet))};
                const uint64_t copies = pick(3);
                slots.insertAfter(after, item, copies);
                auto at = after == RecordSlots::kNone
                              ? order.end()
                              : std::find(order.begin(), order.end(), after) + 1;
                for (uint64_t c = 0; c < copies; ++c)
                    for (uint16_t m : item) {
                        // Inserting invalidates iterators, so the position is taken anew from the
                        // result and moved one on; item {3, 5} with two copies thus reads 3, 5, 3,
                        // 5.
                        at = order.insert(at, made.size()) + 1;
                        made.push_back({m, {}});
                    }
            } else {
                const size_t s = firstEmpty(id);
                ASSERT_EQ(slots.firstEmpty(id), s);
                if (s == RecordSlots::kNone) continue;
                // The length is 0 to 2. A slot filled with no bytes still counts as waiting, in
                // the model and in the slots alike.
                const Bytes bytes(pick(3), uint8_t(step));
                slots.fill(s, bytes);
                made[s].second = bytes;
            }
        }
        Bytes expected;
        for (size_t s : order) expected.insert(expected.end(), made[s].second.begin(), made[s].second.end());
        Bytes out;
        slots.appendTo(out);
        ASSERT_EQ(out, expected) << "round " << round;
        EXPECT_EQ(slots.bytes(), expected.size());
        for (uint16_t k = 0; k < alphabet; ++k) ASSERT_EQ(slots.firstEmpty(k), firstEmpty(k));
    }
}
