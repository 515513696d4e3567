/*
 * Feeds hand-built GPS records to the parser and checks the samples and log messages that come
 * out. Small builders turn plain field values into record bytes, episodic() passes them in with a
 * millisecond offset and a record id, and last() or sample() gives the decoded result. The parser
 * keeps state between records: base positions that shorter records are expanded against, and a UTC
 * reference set by the first valid date. The order of the episodic() calls within a test is
 * therefore part of what is tested, and makeParser() starts over.
 */
#include <cmath>

#include "EpisodicParserFixture.h"

using namespace testsupport;
using Vellum::LogContainer;

namespace {

// Record ids, given to episodic() as its second argument; they select how the bytes are decoded.
constexpr std::uint8_t kRaw = 2, kUserFix = 10, kTest = 11, kBase = 15, kSmall = 16, kTiny = 17;

// Records hold degrees while samples hold radians, so expected angles go through this.
double rad(double degrees) { return degrees * M_PI / 180; }

// The defaults form a record that decodes without errors, so a test changes just the fields it is
// about. Units are those of the record, not of the sample: 250 cm/s is expected as 2.5 and a
// heading of 9000 as 90 degrees in radians.
struct NavFields {
    std::uint16_t valid = 0;
    std::uint16_t type = 0x0214;
    std::uint16_t year = 2015;
    std::uint8_t month = 3, day = 1, hour = 9, minute = 30;
    // Carries the seconds as well: 15250 is 15.250 s, so the default time reads 09:30:15.250.
    std::uint16_t millisecond = 15250;
    std::int32_t latitude = 600000000;   // 60 degrees
    std::int32_t longitude = 250000000;  // 25 degrees
    std::int32_t altitude = 12345;       // cm
    std::uint16_t speed = 250;           // cm/s
    std::uint16_t heading = 9000;        // 0.01 degree
    std::uint32_t ehpe = 900;            // cm
    std::uint8_t satellites = 7;
    // The stored byte is five times the value, so 12 is expected as 2.4.
    std::uint8_t hdop = 12;  // x5
};

// A full navigation record; `satelliteStates` fills the state of the first entries.
Bytes navRecord(const NavFields& f, std::initializer_list<std::uint16_t> satelliteStates = {}) {
    // 34 bytes of fixed fields and twelve satellite entries of 4 bytes make 82. Entries without a
    // given state stay zero, and no more than twelve states may be passed, since a thirteenth
    // would be written past the end.
    Bytes r(82, 0);
    putAt(r, 0, f.valid, 2);
    putAt(r, 2, f.type, 2);
    putAt(r, 4, f.year, 2);
    r[6] = f.month;
    r[7] = f.day;
    r[8] = f.hour;
    r[9] = f.minute;
    putAt(r, 10, f.millisecond, 2);
    // The cast keeps the bit pattern of a negative coordinate, so it is stored in two's
    // complement.
    putAt(r, 12, static_cast<std::uint32_t>(f.latitude), 4);
    putAt(r, 16, static_cast<std::uint32_t>(f.longitude), 4);
    putAt(r, 20, static_cast<std::uint32_t>(f.altitude), 4);
    putAt(r, 24, f.speed, 2);
    putAt(r, 26, f.heading, 2);
    putAt(r, 28, f.ehpe, 4);
    r[32] = f.satellites;
    r[33] = f.hdop;
    unsigned entry = 0;
    for (std::uint16_t state : satelliteStates) {
        // An entry is one byte SV, two bytes state and one byte SNR. The first one fills bytes 34
        // to 37 with SV 1 and SNR 30, the second bytes 38 to 41 with SV 2 and SNR 31.
        r[34 + 4 * entry] = static_cast<std::uint8_t>(entry + 1);  // SV
        putAt(r, 35 + 4 * entry, state, 2);
        r[37 + 4 * entry] = static_cast<std::uint8_t>(30 + entry);  // SNR
        ++entry;
    }
    return r;
}

// Builds the 8-byte delta record. One step of a delta is ten units of 1e-7 degree, so 100 moves
// the position by 1000 units. The error estimate is in whole metres here, not in centimetres as in
// the full record.
Bytes smallRecord(std::int16_t dLat, std::int16_t dLon, std::uint16_t ms, std::uint8_t ehpeM,
                  std::uint8_t satellites) {
    Bytes r;
    putLE(r, static_cast<std::uint16_t>(dLat), 2);
    putLE(r, static_cast<std::uint16_t>(dLon), 2);
    putLE(r, ms, 2);
    r.push_back(ehpeM);
    r.push_back(satellites);
    return r;
}

// Builds the 3-byte delta record, with the same step of ten units but only one signed byte for
// each direction. The casts are required because a braced list rejects narrowing from a signed
// byte.
Bytes tinyRecord(std::int8_t dLat, std::int8_t dLon, std::uint8_t second) {
    return {static_cast<std::uint8_t>(dLat), static_cast<std::uint8_t>(dLon), second};
}

// A position fix of 17 bytes. Altitude and error estimate are in whole metres, unlike the
// centimetres of NavFields; the heading is still in hundredths of a degree.
struct UserFix {
    std::uint32_t offset = 4321;
    std::int32_t latitude = 600000000;
    std::int32_t longitude = 250000000;
    std::int16_t altitude = 150;
    std::uint16_t heading = 18000;
    std::uint8_t ehpe = 12;
};

Bytes userFix(const UserFix& f) {
    Bytes r;
    putLE(r, f.offset, 4);
    putLE(r, static_cast<std::uint32_t>(f.latitude), 4);
    putLE(r, static_cast<std::uint32_t>(f.longitude), 4);
    putLE(r, static_cast<std::uint16_t>(f.altitude), 2);
    putLE(r, f.heading, 2);
    r.push_back(f.ehpe);
    return r;
}

class GpsRecordsTest : public EpisodicParserTest {};

TEST_P(GpsRecordsTest, BaseRecordDecodesEveryField) {
    makeParser();
    // Sets the clock to 10 s; the record's offset of 500 ms is added to it, which gives the
    // expected 10.5.
    periodicAt(10000);
    episodic(500, kBase, navRecord({}, {0x00a0, 0x0020, 0x1234}));
    ASSERT_EQ(2u, count());
    auto s = last();
    EXPECT_EQ("gps-base", s->getString("SampleType"));
    EXPECT_EQ("0x0214", s->getString("NavType"));
    EXPECT_EQ("validated", s->getString("NavValid"));
    EXPECT_EQ("4 or more SV KF solution, KF alti hold, overdetermined",
              s->getString("NavTypeExplanation"));
    EXPECT_NEAR(rad(60), s->getDouble("Latitude"), 1e-12);
    EXPECT_NEAR(rad(25), s->getDouble("Longitude"), 1e-12);
    EXPECT_DOUBLE_EQ(123.45, s->getDouble("GPSAltitude"));
    EXPECT_NEAR(rad(90), s->getDouble("GPSHeading"), 1e-12);
    EXPECT_DOUBLE_EQ(2.5, s->getDouble("GPSSpeed"));
    EXPECT_DOUBLE_EQ(2.4, s->getDouble("GpsHDOP"));
    EXPECT_DOUBLE_EQ(9.0, s->getDouble("EHPE"));
    EXPECT_EQ(7u, s->getUint("NumberOfSatellites"));
    EXPECT_DOUBLE_EQ(10.5, s->getDouble("Time"));
    EXPECT_EQ("2015-03-01T09:30:15.250Z", s->getString("UTC"));

    auto satellites = s->getArray("Satellites");
    ASSERT_EQ(12u, satellites->size());
    struct Expected {
        unsigned sv, snr;
        bool codeLocked, ephemeris;
        const char* custom;
    };
    // The three states share bit 0x20, which goes with a locked code, while 0x80 is set only in
    // the first and goes with the ephemeris. The fourth row stands for an entry that was left
    // zero.
    const Expected expected[] = {{1, 30, true, true, "State 0xa0"},
                                 {2, 31, true, false, "State 0x20"},
                                 {3, 32, true, false, "State 0x1234"},
                                 {0, 0, false, false, "State 0"}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        auto satellite = satellites->getContainer(i);
        EXPECT_DOUBLE_EQ(expected[i].sv, satellite->getDouble("SV")) << i;
        EXPECT_DOUBLE_EQ(expected[i].snr, satellite->getDouble("SNR")) << i;
        EXPECT_EQ(expected[i].codeLocked, satellite->getBool("CodeLocked")) << i;
        EXPECT_EQ(expected[i].ephemeris, satellite->getBool("Ephemeris")) << i;
        EXPECT_EQ(expected[i].custom, satellite->getString("Custom")) << i;
        EXPECT_FALSE(satellite->hasProperty("State")) << i;
    }
    // This is the first record with a valid date, so it also becomes the UTC reference, at its own
    // log time.
    EXPECT_TRUE(parser->mHasUtcReference);
    EXPECT_DOUBLE_EQ(10.5, parser->mUtcReferenceLogTime);
}

TEST_P(GpsRecordsTest, ShortBaseRecordIsZeroPaddedAndOutOfRangeValuesLeftOut) {
    makeParser(true);
    NavFields f;
    // One centimetre over 10000 m. The heading below is one hundredth over 360 degrees. Each value
    // is left out on its own and the sample is still made.
    f.altitude = 1000001;  // 10000.01 m
    f.heading = 36001;
    Bytes record = navRecord(f);
    // Cuts off the whole satellite table. Twelve entries are expected all the same, each reading
    // as zero.
    record.resize(34);
    episodic(0, kBase, record);
    ASSERT_EQ(1u, count());
    auto s = last();
    EXPECT_FALSE(s->hasProperty("GPSAltitude"));
    EXPECT_FALSE(s->hasProperty("GPSHeading"));
    for (const char* key : {"NavType", "NavValid", "NavTypeExplanation"})
        EXPECT_FALSE(s->hasProperty(key)) << key << " only outside timeline mode";
    auto satellites = s->getArray("Satellites");
    ASSERT_EQ(12u, satellites->size());
    for (size_t i = 0; i < 12; ++i) {
        auto satellite = satellites->getContainer(i);
        EXPECT_DOUBLE_EQ(0, satellite->getDouble("SV"));
        EXPECT_DOUBLE_EQ(0, satellite->getDouble("SNR"));
        EXPECT_EQ("State 0", satellite->getString("Custom"));
    }
}

TEST_P(GpsRecordsTest, DeltaRecordsExpandAgainstTheirBases) {
    makeParser();
    NavFields f;
    episodic(0, kBase, navRecord(f));
    // 0xc0 | 17 is 209; just the low six bits count as the second, giving 17.
    episodic(1000, kTiny, tinyRecord(5, -3, 0xc0 | 17));  // top bits unused
    episodic(2000, kTiny, tinyRecord(1, 1, 18));
    episodic(3000, kSmall, smallRecord(100, -200, 7500, 4, 9));
    episodic(4000, kTiny, tinyRecord(0, 0, 20));
    ASSERT_EQ(5u, count());

    struct Expected {
        const char* type;
        std::int32_t latitude, longitude;  // 1e-7 degree
        double ehpe;
        const char* utc;
        bool hasSatellites;
    };
    // Tiny records build on the latest position: +50, then ten more to +60. The small one starts
    // from the base again and lands at +1000, and the last tiny one, with no movement, stays at
    // the small one's position. Seconds are placed in the base record's hour and minute, so 7500
    // ms reads 09:30:07.500.
    const Expected expected[] = {
        {"gps-tiny", f.latitude + 50, f.longitude - 30, 7, "2015-03-01T09:30:17Z", false},
        {"gps-tiny", f.latitude + 60, f.longitude - 20, 7, "2015-03-01T09:30:18Z", false},
        // Against the base record, not the tiny ones before it.
        {"gps-small", f.latitude + 1000, f.longitude - 2000, 4, "2015-03-01T09:30:07.500Z", true},
        {"gps-tiny", f.latitude + 1000, f.longitude - 2000, 4, "2015-03-01T09:30:20Z", false},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Index 0 is the base record, so the expected rows start at sample 1.
        auto s = sample(i + 1);
        EXPECT_EQ(expected[i].type, s->getString("SampleType")) << i;
        EXPECT_NEAR(rad(expected[i].latitude * 1e-7), s->getDouble("Latitude"), 1e-12) << i;
        EXPECT_NEAR(rad(expected[i].longitude * 1e-7), s->getDouble("Longitude"), 1e-12) << i;
        EXPECT_DOUBLE_EQ(expected[i].ehpe, s->getDouble("EHPE")) << i;
        EXPECT_EQ(expected[i].utc, s->getString("UTC")) << i;
        EXPECT_EQ(expected[i].hasSatellites, s->hasProperty("NumberOfSatellites")) << i;
        EXPECT_FALSE(s->hasProperty("Satellites")) << i;
        EXPECT_FALSE(s->hasProperty("GPSSpeed")) << i;
    }
    EXPECT_EQ(9u, sample(3)->getUint("NumberOfSatellites"));
}

TEST_P(GpsRecordsTest, FirstValidDateSetsTheUtcReferenceOnce) {
    makeParser();
    NavFields f;
    // 30 February does not exist. The sample is kept without a UTC text, one error is logged, and
    // no reference is set, which leaves that to a later record.
    f.year = 2014;
    f.month = 2;
    f.day = 30;
    episodic(0, kBase, navRecord(f));
    EXPECT_FALSE(last()->hasProperty("UTC"));
    EXPECT_FALSE(parser->mHasUtcReference);
    EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR,
                                "[dev] PMemExerciseParser::processEpisodicGpsData: invalid UTC "
                                "timestamp 2014-2-30 9:30:15250(ms)"));

    // A user-data fix before the reference is a sample; after it, none.
    episodic(0, kUserFix, userFix({}));
    EXPECT_EQ(2u, count());

    f.year = 2014;
    f.month = 3;
    f.day = 1;
    // Unlike an impossible day, an hour past 23 is accepted: 1 March at 25:30 becomes 2 March at
    // 01:30.
    f.hour = 25;  // carries into the next day
    episodic(1000, kBase, navRecord(f));
    EXPECT_EQ("2014-03-02T01:30:15.250Z", last()->getString("UTC"));
    EXPECT_TRUE(parser->mHasUtcReference);
    EXPECT_DOUBLE_EQ(1.0, parser->mUtcReferenceLogTime);

    // A later valid date still stamps its own sample but must not move the reference, neither its
    // time nor its log time.
    f.day = 20;
    episodic(2000, kBase, navRecord(f));
    EXPECT_EQ("2014-03-21T01:30:15.250Z", last()->getString("UTC"));
    EXPECT_EQ("2014-03-02T01:30:15.250", Util::TimeToString(parser->mUtcReference, true));
    EXPECT_DOUBLE_EQ(1.0, parser->mUtcReferenceLogTime);

    episodic(0, kUserFix, userFix({}));
    // Three base records and the one early fix make four; the fix sent after the reference adds
    // nothing.
    EXPECT_EQ(4u, count());
}

TEST_P(GpsRecordsTest, UserDataFixChecksItsLimits) {
    makeParser();
    UserFix fix;
    episodic(0, kUserFix, userFix(fix));
    auto s = last();
    EXPECT_NEAR(rad(60), s->getDouble("Latitude"), 1e-12);
    EXPECT_NEAR(rad(25), s->getDouble("Longitude"), 1e-12);
    EXPECT_DOUBLE_EQ(150, s->getDouble("GPSAltitude"));
    EXPECT_NEAR(rad(180), s->getDouble("GPSHeading"), 1e-12);
    EXPECT_DOUBLE_EQ(12, s->getDouble("EHPE"));
    EXPECT_FALSE(s->hasProperty("GPSTimeOffset")) << "timeline mode only";
    // Unlike a base record, a fix gets no time from the offset given to episodic().
    EXPECT_FALSE(s->hasProperty("Time"));

    // One unit over 90 degrees. The longitude is still valid, yet it is dropped too, since the
    // position is kept or left out as a pair. The sample itself is appended even with its values
    // missing.
    fix.latitude = 900000001;
    fix.altitude = -1001;
    fix.heading = 36001;
    episodic(0, kUserFix, userFix(fix));
    s = last();
    EXPECT_EQ(2u, count());
    for (const char* key : {"Latitude", "Longitude", "GPSAltitude", "GPSHeading"})
        EXPECT_FALSE(s->hasProperty(key)) << key;
    // The message prints six decimals, so 90.0000001 degrees shows up as 90.000000.
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "[dev] PMemExerciseParser::processEpisodicGPS: gps lat/lon is outside "
                            "of limits (90.000000 25.000000)"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "[dev] PMemExerciseParser:::processEpisodicGPS: gps altitude is "
                            "outside of limits (-1001.000000)"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "[dev] PMemExerciseParser::processEpisodicGPS: GPS heading outsied of "
                            "limits (360.010000)"));

    // Short fixes are zero-padded: position 0, 0.
    episodic(0, kUserFix, Bytes{1, 2});
    EXPECT_DOUBLE_EQ(0, last()->getDouble("Latitude"));

    makeParser(true);
    episodic(0, kUserFix, userFix({}));
    EXPECT_EQ(4321u, last()->getUint("GPSTimeOffset"));
}

TEST_P(GpsRecordsTest, TestValuesAreConvertedAndDopsDividedByFive) {
    makeParser();
    periodicAt(2000);
    Bytes record;
    putLE(record, 150, 2);  // cm/s
    // Satellite count, HDOP and VDOP, one byte each. The last two are divided by five: 11 gives
    // 2.2 and 13 gives 2.6. With the 4-byte error values after them the record has 13 bytes, the
    // least that is accepted.
    record.insert(record.end(), {8, 11, 13});
    putLE(record, 450, 4);
    putLE(record, 1200, 4);
    episodic(250, kTest, record);
    auto s = last();
    EXPECT_DOUBLE_EQ(1.5, s->getDouble("GPSSpeedOverGround"));
    EXPECT_DOUBLE_EQ(8, s->getDouble("NumberOfSatellites"));
    EXPECT_DOUBLE_EQ(2.2, s->getDouble("GpsHDOP"));
    EXPECT_DOUBLE_EQ(2.6, s->getDouble("GpsVDOP"));
    EXPECT_DOUBLE_EQ(4.5, s->getDouble("EHPE"));
    EXPECT_DOUBLE_EQ(12, s->getDouble("EVPE"));
    EXPECT_DOUBLE_EQ(2.25, s->getDouble("Time"));
}

TEST_P(GpsRecordsTest, RawMessagesKeepTheirTextAndDecodeNavigationFields) {
    makeParser();
    // Raw messages are big-endian, unlike the other records, so the bytes are set by hand: 0x02
    // 0x14 is the type 0x0214 and 0x01 0x2c at the end is a speed of 300. Byte 0 is the message
    // type, and 41 is the one decoded further.
    Bytes navigation(42, 0);
    navigation[0] = 41;
    putAt(navigation, 1, 0x0100, 2);  // big-endian 0x0001
    navigation[3] = 0x02;
    navigation[4] = 0x14;
    navigation[40] = 0x01;
    navigation[41] = 0x2c;
    episodic(0, kRaw, navigation);
    auto s = last();
    EXPECT_EQ(41u, s->getUint("GPSRawMessageType"));
    EXPECT_EQ(1u, s->getUint("GPSRawNavValid"));
    EXPECT_EQ(0x0214u, s->getUint("GPSRawNavType"));
    EXPECT_EQ(300u, s->getUint("GPSRawSpeedOverGround"));
    // Position 0 means the hex text begins with these bytes; the rest of it is not compared.
    EXPECT_EQ(0, s->getString("GPSRawMessage").find("29 00 01 02 14 00"));

    episodic(0, kRaw, Bytes{0x07, 0xab});
    EXPECT_EQ("07 ab", last()->getString("GPSRawMessage"));
    EXPECT_FALSE(last()->hasProperty("GPSRawNavType"));

    makeParser(true);
    episodic(0, kRaw, navigation);
    EXPECT_EQ(0u, count()) << "not decoded for timelines";
}

// Records cut short are dropped, or keep what they hold; nothing past them is read.
TEST_P(GpsRecordsTest, ShortRecordsAreDroppedWithTheirSize) {
    makeParser();
    // A base record comes first, so that the delta records below are refused for their size and
    // not for lack of a base.
    episodic(0, kBase, navRecord({}));
    const auto baseSamples = count();
    struct Case {
        std::uint8_t id;
        Bytes data;
        const char* function;
    };
    // Each size is one byte under the least accepted: 8, 3, 13 and 1. Parentheses matter here, as
    // Bytes(7, 1) is seven bytes of value 1 while braces would make two bytes.
    const Case cases[] = {{kSmall, Bytes(7, 1), "processEpisodicGpsData"},
                          {kTiny, Bytes(2, 1), "processEpisodicGpsData"},
                          {kTest, Bytes(12, 1), "processEpisodicGPSTestData"},
                          {kRaw, Bytes{}, "processEpisodicRawGpsData"}};
    for (const Case& c : cases) {
        // Makes the count of one error apply to this case alone.
        capture.clear();
        episodic(0, c.id, c.data);
        EXPECT_EQ(baseSamples, count()) << int(c.id);
        EXPECT_EQ(1u, capture.count(LOG_LEVEL_ERROR, std::string("[dev] PMemExerciseParser::") +
                                                         c.function + ": invalid data size " +
                                                         std::to_string(c.data.size())))
            << int(c.id);
    }
    // The tiny record after the dropped ones still expands against the base record.
    episodic(0, kTiny, tinyRecord(0, 0, 1));
    // Had a dropped record of ones been applied, the position would be off by at least 1e-6
    // degree, far more than the tolerance.
    EXPECT_NEAR(rad(60), last()->getDouble("Latitude"), 1e-12);

    capture.clear();
    // Enough bytes for the type but not for the navigation fields: text and type stay, the fields
    // are left out and the size is logged.
    episodic(0, kRaw, Bytes{41, 0, 1, 2});
    EXPECT_EQ("29 00 01 02", last()->getString("GPSRawMessage"));
    EXPECT_EQ(41u, last()->getUint("GPSRawMessageType"));
    EXPECT_FALSE(last()->hasProperty("GPSRawNavValid"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "processEpisodicRawGpsData: invalid data size 4"));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, GpsRecordsTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
