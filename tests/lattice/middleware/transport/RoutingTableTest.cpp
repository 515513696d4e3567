/*
 * Exercises the routing table and the adapter calls that change it, using a fake context and fake
 * adapters in place of a real link. The fixture attaches a recording observer and enables one
 * adapter; the tests then add, change and remove routes and compare entries, handles, result codes
 * and recorded notes. Time-dependent checks bracket a deadline between two clock readings instead
 * of waiting for it. The last two tests leave the fixture out and look at the context's list of
 * adapters, including how it is numbered.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lattice/middleware/transport/CommAdapterFakes.h"

namespace lattice::test {
namespace {

// One notification as values: the entry keeps changing after the callback, so its id and new state
// are copied at that moment.
struct Note {
    std::uint8_t id;
    IRoutingTableObserver::RoutingTableNotification kind;
    RouteState oldState;
    RouteState newState;
};

class Recorder final : public IRoutingTableObserver {
public:
    void onRoutingTableChange(const RoutingTableEntry& entry, RoutingTableNotification kind,
                              RouteState oldState) override {
        notes.push_back({entry.remoteLatticeIdInLocalScope, kind, oldState, entry.routeState});
    }
    std::vector<Note> notes;
};

class RoutingTableTest : public ::testing::Test {
protected:
    // Enabling comes before any route is added, because a route takes its first state from the
    // adapter: NOT_CONNECTED here, but ADAPTER_DISABLED when added to a disabled one.
    void SetUp() override {
        context.table().attach(recorder);
        ASSERT_EQ(adapter.enable(), 200u);
    }
    // A null serial gives a route without a known serial. The final false keeps the route from
    // becoming the table's buddy.
    RoutingTableEntry* add(const char* serial, std::uint8_t address) {
        return context.table().addRoute(KelvorSerial(serial), &adapter, addressOf(address), 0,
                                        false);
    }

    Recorder recorder;  // outlives the table, which notifies it when cleared
    FakeCommContext context;
    // Declared after the context it refers to, so it is destroyed first and can still take itself
    // off the context's list.
    FakeAdapter adapter{context};
};

// A second add with a known serial rewrites the entry in place: same pointer, address 'b' instead
// of 'a', version one higher. The handle taken before that no longer resolves, so code holding it
// cannot mistake the new route for the old one.
TEST_F(RoutingTableTest, KnownSerialReusesItsEntryAndOldHandlesStopResolving) {
    RoutingTableEntry* first = add("ABC123", 'a');
    ASSERT_NE(first, nullptr);
    RoutingTableEntryHandle oldHandle = first->getHandle();
    std::uint8_t version = first->entryVersion;

    RoutingTableEntry* again = add("ABC123", 'b');
    EXPECT_EQ(again, first);
    // The sum is an int, so the cast is needed for the wrap: after version 255 the expected value
    // is 0.
    EXPECT_EQ(again->entryVersion, static_cast<std::uint8_t>(version + 1));
    EXPECT_EQ(again->address, addressOf('b'));
    EXPECT_EQ(context.table().getEntry(oldHandle), nullptr);
    EXPECT_EQ(context.table().getEntry(again->getHandle()), again);
    ASSERT_EQ(recorder.notes.size(), 2u);
    EXPECT_EQ(recorder.notes[0].kind, IRoutingTableObserver::ENTRY_ADDED);
    EXPECT_EQ(recorder.notes[1].kind, IRoutingTableObserver::ENTRY_READDED);
    EXPECT_EQ(recorder.notes[1].oldState, ROUTE_STATE_NOT_CONNECTED);
}

// Routes with unset serials must not be matched to each other, or the second add would overwrite
// the first. Adapter and address together still tell them apart.
TEST_F(RoutingTableTest, UnsetSerialsTakeAnEntryEach) {
    RoutingTableEntry* a = add(nullptr, 'a');
    RoutingTableEntry* b = add(nullptr, 'b');
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(context.table().getEntry(&adapter, addressOf('b')), b);
}

// The initiating route may connect immediately, while the passive one waits for its connect
// timeout of 1000 ms. The clock is read before and after both adds, since the exact moment of each
// add is unknown.
TEST_F(RoutingTableTest, InitiatorRouteIsDueAtOnceAndPassiveRouteAfterConnectTimeout) {
    FakeAdapter passive{context, FakeAdapter::kPassiveTraits};
    ASSERT_EQ(passive.enable(), 200u);
    std::uint32_t before = LtTimestampGet();
    RoutingTableEntry* initiator = add("INIT1", 'a');
    RoutingTableEntry* waiting =
        context.table().addRoute(KelvorSerial(), &passive, addressOf('p'), 0, false);
    std::uint32_t after = LtTimestampGet();

    ASSERT_NE(initiator, nullptr);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(initiator->routeState, ROUTE_STATE_NOT_CONNECTED);
    EXPECT_TRUE(initiator->isTimerArmed());
    EXPECT_TRUE(initiator->flags & RoutingTableEntry::kFlagInitiator);
    EXPECT_GE(LtTimestampDifferenceMs(before, initiator->routeStateTimeout), 0);
    EXPECT_GE(LtTimestampDifferenceMs(initiator->routeStateTimeout, after), 0);
    EXPECT_FALSE(waiting->flags & RoutingTableEntry::kFlagInitiator);
    // With before = 5000 and after = 5003, the deadline has to lie from 6000 to 6003: the lower
    // bound is taken from the first reading, the upper bound from the second.
    EXPECT_GE(LtTimestampDifferenceMs(before, waiting->routeStateTimeout), 1000);
    EXPECT_LE(LtTimestampDifferenceMs(after, waiting->routeStateTimeout), 1000);
}

// The table holds 64 entries, filled here with unset serials so that each add takes a new one. A
// further add yields null from the table, which the adapter turns into 507, leaving the caller's
// handle invalid.
TEST_F(RoutingTableTest, FullTableRefusesAndAdapterAnswers507) {
    for (int i = 0; i < 64; ++i) {
        ASSERT_NE(add(nullptr, static_cast<std::uint8_t>(i)), nullptr) << i;
    }
    EXPECT_TRUE(context.table().isFull());
    EXPECT_EQ(add("NEW1", 'x'), nullptr);
    RoutingTableEntryHandle handle;
    EXPECT_EQ(adapter.addRoute("x", "NEW1", 0, false, handle), 507u);
    EXPECT_FALSE(handle.isValid());
    // The empty address is rejected before the lack of room counts, hence 400 and not 507 although
    // the table is still full.
    EXPECT_EQ(adapter.addRoute("", "NEW1", 0, false, handle), 400u);  // parse result as is
}

// Removal through a foreign adapter answers 400 and leaves the route alone; the owner then gets
// 200, and 404 when it repeats the call. The foreign attempt has to come first, while the handle
// still resolves.
TEST_F(RoutingTableTest, RemovalChecksTheAdapterAndSlotReuseKeepsOldHandlesDead) {
    FakeAdapter other{context};
    RoutingTableEntryHandle handle;
    ASSERT_EQ(adapter.addRoute("a", "ABC123", 0, true, handle), 200u);
    EXPECT_EQ(context.table().getBuddy(), context.table().getEntry(handle));

    EXPECT_EQ(other.removeRoute(handle), 400u);
    ASSERT_NE(context.table().getEntry(handle), nullptr);
    EXPECT_EQ(adapter.removeRoute(handle), 200u);
    EXPECT_EQ(adapter.removeRoute(handle), 404u);
    EXPECT_EQ(context.table().getBuddy(), nullptr);
    EXPECT_EQ(recorder.notes.back().kind, IRoutingTableObserver::ENTRY_REMOVED);
    EXPECT_EQ(recorder.notes.back().newState, ROUTE_STATE_NOT_USED);

    // The freed slot is handed out again under the same id, so an id alone does not identify a
    // route over time; the old handle has to stay dead even though its id is in use.
    RoutingTableEntry* reused = add("OTHER9", 'z');
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->remoteLatticeIdInLocalScope, handle.getId());
    EXPECT_EQ(context.table().getEntry(handle), nullptr);
}

// The page skips 2 serials and takes up to 3, and the result tells whether any follow. With 5
// established routes 2 + 3 reaches the end, so it is false; with 6 one is left, so it is true. If
// IDLE1 were counted, 5 would give true as well.
TEST_F(RoutingTableTest, SerialNumbersArePagedOverEstablishedRoutes) {
    for (int total : {5, 6}) {
        context.table().clear();
        for (int i = 0; i < total; ++i) {
            std::string serial = "SER" + std::to_string(i + 1);
            RoutingTableEntry* entry = add(serial.c_str(), static_cast<std::uint8_t>(i));
            context.table().changeState(*entry, ROUTE_STATE_ESTABLISHED);
        }
        add("IDLE1", 'i');  // not established: never listed

        char serials[4][RoutingTable::kSerialTextSize] = {};
        // Starts at a value the call cannot return for a page of 3, so a count left unwritten is
        // noticed.
        std::uint8_t count = 99;
        bool more = context.table().getSerialNumbers(serials, 2, 3, count);
        EXPECT_EQ(more, total == 6) << total;
        ASSERT_EQ(count, 3u);
        std::vector<std::string> got(serials, serials + 3);
        // The order within a page is left open; the set only proves that no serial is repeated.
        std::set<std::string> all(got.begin(), got.end());
        EXPECT_EQ(all.size(), 3u);
        for (const std::string& s : got) {
            EXPECT_TRUE(s.rfind("SER", 0) == 0) << s;
        }
    }
}

// Valid ids run from 1 to 64, so 0 and 65 give 416, while a valid id without a route gives 204.
// getState makes the same distinction differently: false for an id out of range, true with
// NOT_USED for a free slot.
TEST_F(RoutingTableTest, LookupsById) {
    RoutingTableEntry* entry = add("ABC123", 'q');
    std::uint8_t id = entry->remoteLatticeIdInLocalScope;
    // The table holds a single entry, so whichever of 1 and 2 it did not take is free.
    std::uint8_t freeId = id == 1 ? 2 : 1;
    char text[RoutingTable::kSerialTextSize];
    EXPECT_EQ(context.table().getSerialNumber(0, text), 416u);
    EXPECT_EQ(context.table().getSerialNumber(65, text), 416u);
    EXPECT_EQ(context.table().getSerialNumber(freeId, text), 204u);
    ASSERT_EQ(context.table().getSerialNumber(id, text), 200u);
    EXPECT_STREQ(text, "ABC123");
    ASSERT_EQ(context.table().getAdapterSpecificAddress(id, sizeof text, text), 200u);
    EXPECT_STREQ(text, "q");
    RouteState state;
    EXPECT_FALSE(context.table().getState(0, state));
    ASSERT_TRUE(context.table().getState(freeId, state));
    EXPECT_EQ(state, ROUTE_STATE_NOT_USED);
}

// Walks one adapter through disable, enable, link error, refused enable and final disable. Each
// step starts from the states the previous one left, so the order of the blocks matters.
TEST_F(RoutingTableTest, AdapterStateDrivesItsRoutes) {
    RoutingTableEntry* idle = add("IDLE1", 'i');
    RoutingTableEntry* live = add("LIVE1", 'l');
    context.table().changeState(*live, ROUTE_STATE_ESTABLISHED);

    // Graceful: the live route is marked for the state machine, the idle one goes at once.
    EXPECT_EQ(adapter.disable(false), 200u);
    EXPECT_EQ(adapter.getState(), CommAdapter::ADAPTER_DISABLED);
    EXPECT_EQ(idle->routeState, ROUTE_STATE_ADAPTER_DISABLED);
    EXPECT_EQ(live->routeState, ROUTE_STATE_ESTABLISHED);
    EXPECT_EQ(live->disablePending, 1u);

    // A route can be added while the adapter is disabled; it then rests until the enable below
    // releases it together with the idle one.
    RoutingTableEntry* added = add("NEW1", 'n');
    EXPECT_EQ(added->routeState, ROUTE_STATE_ADAPTER_DISABLED);

    int wakes = context.wakes();
    EXPECT_EQ(adapter.enable(), 200u);
    // One wake serves all routes of the adapter, here two that become NOT_CONNECTED.
    EXPECT_EQ(context.wakes(), wakes + 1);
    EXPECT_EQ(idle->routeState, ROUTE_STATE_NOT_CONNECTED);
    EXPECT_EQ(added->routeState, ROUTE_STATE_NOT_CONNECTED);

    // A failed link disables every route at once.
    adapter.onError();
    EXPECT_EQ(adapter.getState(), CommAdapter::ADAPTER_ERROR);
    EXPECT_EQ(live->routeState, ROUTE_STATE_ADAPTER_DISABLED);
    EXPECT_EQ(add("ERR1", 'e')->routeState, ROUTE_STATE_ERROR);

    // A refused enable changes nothing; removing routes empties the adapter's share.
    adapter.mEnableResult = 503;
    EXPECT_EQ(adapter.enable(), 503u);
    EXPECT_EQ(adapter.getState(), CommAdapter::ADAPTER_ERROR);
    // Passing true also removes the routes, and works from the error state: LIVE1 can no longer be
    // found, and removeRoutes has nothing left to remove, hence 404.
    EXPECT_EQ(adapter.disable(true), 200u);
    EXPECT_EQ(context.table().getEntry(KelvorSerial("LIVE1")), nullptr);
    EXPECT_EQ(adapter.removeRoutes(), 404u);
}

// When the link itself fails to disable, the call still answers 200, but the adapter ends in the
// error state. The established route is then disabled directly instead of being marked pending, as
// a graceful end over that link is not expected.
TEST_F(RoutingTableTest, DisableFailureDisablesRoutesAtOnce) {
    RoutingTableEntry* live = add("LIVE1", 'l');
    context.table().changeState(*live, ROUTE_STATE_ESTABLISHED);
    adapter.mDisableResult = 500;
    EXPECT_EQ(adapter.disable(false), 200u);
    EXPECT_EQ(adapter.getState(), CommAdapter::ADAPTER_ERROR);
    EXPECT_EQ(live->routeState, ROUTE_STATE_ADAPTER_DISABLED);
    EXPECT_EQ(live->disablePending, 0u);
}

TEST_F(RoutingTableTest, OnlyARouteRestingWithoutATimerIsTriedAgain) {
    // A minute ahead, so a deadline that a refused retry had replaced with the current time would
    // be easy to tell from this one.
    const std::uint32_t later = LtTimestampIncrementMs(LtTimestampGet(), 60000);
    const struct {
        RouteState state;
        bool armed;
        Result result;
    } cases[] = {
        {ROUTE_STATE_NOT_CONNECTED, false, 200},
        // The middleware's own reconnection keeps its time.
        {ROUTE_STATE_NOT_CONNECTED, true, 204},
        {ROUTE_STATE_ESTABLISHED, false, 204},
        {ROUTE_STATE_HANDSHAKING, true, 204},
        {ROUTE_STATE_ADAPTER_DISABLED, false, 204},
        {ROUTE_STATE_ERROR, false, 204},
    };
    RoutingTableEntry* entry = add("RETRY1", 'a');
    ASSERT_NE(entry, nullptr);
    for (const auto& c : cases) {
        // The state is written directly instead of through changeState, so that nothing but state
        // and timer differs between the cases.
        entry->routeState = c.state;
        if (c.armed) {
            entry->armTimer(later);
        } else {
            entry->disarmTimer();
        }
        EXPECT_EQ(c.result, context.table().retryRoute(entry, &adapter)) << int(c.state);
        EXPECT_EQ(c.state, entry->routeState);
        if (c.result == 200) {
            EXPECT_TRUE(entry->isTimerArmed());
            // A difference below 1 means the deadline is now or already past, so the route is due
            // at once.
            EXPECT_LT(LtTimestampDifferenceMs(LtTimestampGet(), entry->routeStateTimeout), 1);
        } else if (c.armed) {
            EXPECT_EQ(later, entry->routeStateTimeout) << int(c.state);
        } else {
            EXPECT_FALSE(entry->isTimerArmed()) << int(c.state);
        }
    }
    // The route is put back into the one condition that allows a retry, so the 400 can only come
    // from the wrong adapter. The last check shows that neither refusal armed the timer.
    FakeAdapter other{context};
    entry->routeState = ROUTE_STATE_NOT_CONNECTED;
    entry->disarmTimer();
    EXPECT_EQ(400u, context.table().retryRoute(entry, &other));
    EXPECT_EQ(404u, context.table().retryRoute(nullptr, &adapter));
    EXPECT_FALSE(entry->isTimerArmed());
}

// The table takes two observers. The fixture's recorder holds one place and second takes the
// other, so third is refused. After a detach, the recorder gets no more notes while second still
// does.
TEST_F(RoutingTableTest, ObserversAreLimitedAndDetachable) {
    Recorder second;
    Recorder third;
    // Declared after second, so it is destroyed before it: the table outlives this function and
    // must not keep a reference to a dead observer, even if the test returns early.
    struct Detach {
        RoutingTable& table;
        Recorder& observer;
        ~Detach() { table.detach(observer); }
    } detachLater{context.table(), second};
    EXPECT_TRUE(context.table().attach(second));
    EXPECT_FALSE(context.table().attach(third));
    context.table().detach(recorder);
    add("ABC123", 'a');
    EXPECT_TRUE(recorder.notes.empty());
    EXPECT_EQ(second.notes.size(), 1u);
}

// Numbering starts at 1 with the newest adapter, so building second moves first from 1 to 2, and
// destroying it moves first back to 1. An index past the end gives 416.
TEST(CommAdapterListTest, NewestAdapterComesFirst) {
    FakeCommContext context;
    char name[8];
    CommAdapter::AdapterState state;
    EXPECT_EQ(context.adapters().getAdapterName(1, sizeof name, name), 416u);
    FakeAdapter first{context};
    {
        FakeAdapter second{context};
        ASSERT_EQ(second.enable(), 200u);
        ASSERT_EQ(context.adapters().probeAdapterState(0, state), 200u);
        EXPECT_EQ(state, CommAdapter::ADAPTER_ENABLED);
        ASSERT_EQ(context.adapters().probeAdapterState(2, state), 200u);
        EXPECT_EQ(state, CommAdapter::ADAPTER_DISABLED);
        EXPECT_EQ(context.adapters().probeAdapterState(3, state), 416u);
        // A size of 3 leaves room for two characters and the terminator, so "Fake" is cut to "Fa".
        ASSERT_EQ(context.adapters().getAdapterName(2, 3, name), 200u);
        EXPECT_STREQ(name, "Fa");
    }
    ASSERT_EQ(context.adapters().probeAdapterState(1, state), 200u);
    EXPECT_EQ(state, CommAdapter::ADAPTER_DISABLED);
    EXPECT_EQ(context.adapters().probeAdapterState(2, state), 416u);
}

// A peer's name query may meet an adapter while its constructor or destructor runs, since the
// adapter is listed with the context for all of that time.
class NameQueryingContext final : public FakeCommContext {
public:
    // The base call comes first, because the adapter can be asked for as number 1 only once it is
    // listed.
    void registerAdapter(CommAdapter& adapter) override {
        FakeCommContext::registerAdapter(adapter);
        record();
    }
    void unregisterAdapter(CommAdapter& adapter) override {
        // Recorded before the base call takes the adapter off the list; afterwards the lookup
        // would give 416.
        record();
        FakeCommContext::unregisterAdapter(adapter);
    }
    std::vector<std::string> names;

private:
    void record() {
        char name[16];
        ASSERT_EQ(adapters().getAdapterName(1, sizeof name, name), 200u);
        names.emplace_back(name);
    }
};

// The inner block builds and destroys one adapter, which records one name on registering and one
// on unregistering. Both must read "Fake", although the object is not fully built or is already
// being torn down.
TEST(CommAdapterListTest, NameIsReadableWhileTheAdapterIsBuiltAndDestroyed) {
    NameQueryingContext context;
    { FakeAdapter adapter{context}; }
    EXPECT_EQ(context.names, (std::vector<std::string>{"Fake", "Fake"}));
}

}  // namespace
}  // namespace lattice::test
