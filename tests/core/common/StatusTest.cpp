/*
 * Checks the names of status codes against a hand-written table, both through the stream operator
 * and through getStatus. Codes outside the table have to give UNKNOWN, including values that do
 * not fit in 32 bits. The last test fixes the numeric values and the size of the enum.
 */
#include "core/common/Status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using Named = std::pair<std::uint64_t, const char*>;

// The gaps matter as much as the rows: 306, 418 and 420, for example, are listed as unnamed
// further down. A newly named code needs a row here, a new row count in the test, and removal from
// that other list if it is there.
const std::vector<Named> kNamed = {
    {0, "CUSTOM_STATUS"},
    {100, "CONTINUE"},
    {101, "SWITCHING"},
    {102, "PROCESSING"},
    {200, "OK"},
    {201, "CREATED"},
    {202, "ACCEPTED"},
    {203, "NOT_AUTHORITATIVE"},
    {204, "NO_CONTENT"},
    {205, "RESET"},
    {206, "PARTIAL"},
    {207, "MULTI_STATUS"},
    {208, "ALREADY_REPORTED"},
    {300, "MULTIPLE_CHOICES"},
    {301, "MOVED_PERMANENTLY"},
    {302, "MOVED_TEMPORARILY"},
    {303, "SEE_OTHER"},
    {304, "NOT_MODIFIED"},
    {305, "USE_PROXY"},
    {307, "TEMPORARY_REDIRECT"},
    {400, "BAD_REQUEST"},
    {401, "UNAUTHORIZED"},
    {402, "PAYMENT_REQUIRED"},
    {403, "FORBIDDEN"},
    {404, "NOT_FOUND"},
    {405, "BAD_METHOD"},
    {406, "NOT_ACCEPTABLE"},
    {407, "PROXY_AUTH_REQUIRED"},
    {408, "REQUEST_TIMEOUT"},
    {409, "CONFLICT"},
    {410, "GONE"},
    {411, "LENGTH_REQUIRED"},
    {412, "PRECOND_FAILED"},
    {413, "REQUEST_TOO_LARGE"},
    {414, "REQUEST_URL_TOO_LARGE"},
    {415, "UNSUPPORTED_MEDIA_TYPE"},
    {416, "RANGE_NOT_SATISFIABLE"},
    {417, "EXPECTATION_FAILED"},
    {419, "AUTH_TIMEOUT"},
    {422, "UNPROCESSABLE_ENTITY"},
    {423, "LOCKED"},
    {424, "FAILED_DEPENDENCY"},
    {426, "UPGRADE_REQUIRED"},
    {428, "PRECONDITION_REQUIRED"},
    {429, "TOO_MANY_REQUESTS"},
    {431, "REQUEST_HEADER_FIELDS_TOO_LARGE"},
    {444, "NO_RESPONSE"},
    {500, "INTERNAL_SERVER_ERROR"},
    {501, "NOT_IMPLEMENTED"},
    {502, "BAD_GATEWAY"},
    {503, "SERVICE_UNAVAILABLE"},
    {504, "GATEWAY_TIMEOUT"},
    {505, "BAD_VERSION"},
    {507, "INSUFFICIENT_STORAGE"},
};

std::string streamed(KDX::Status status) {
    std::ostringstream out;
    // The brackets expose anything written besides the name, such as a number or a blank.
    out << "[" << status << "]";
    return out.str();
}

}  // namespace

TEST(Status, EveryNamedCodeWritesItsNameAlone) {
    ASSERT_EQ(54u, kNamed.size());
    for (const auto& [code, name] : kNamed) {
        const auto status = static_cast<KDX::Status>(code);
        EXPECT_EQ(std::string("[") + name + "]", streamed(status)) << code;
        EXPECT_EQ(name, KDX::getStatus(status)) << code;
    }
}

TEST(Status, CodesWithoutNameAreUnknown) {
    // The large values catch a lookup that cuts the code to 32 bits: 1 << 32 would turn into 0 and
    // give CUSTOM_STATUS, and (1 << 63) | 200 would give OK.
    const std::uint64_t unnamed[] = {
        1,    99,  209, 306, 418, 420,   421,        425,
        427,  430, 506, 508, 600, 65535, 1ull << 32, (1ull << 63) | 200,
        ~0ull};
    for (std::uint64_t code : unnamed) {
        const auto status = static_cast<KDX::Status>(code);
        EXPECT_EQ("[UNKNOWN]", streamed(status)) << code;
        EXPECT_EQ("UNKNOWN", KDX::getStatus(status)) << code;
    }
}

TEST(Status, EnumeratorValuesAreTheCodes) {
    EXPECT_EQ(200u, static_cast<std::uint64_t>(KDX::OK));
    EXPECT_EQ(431u, static_cast<std::uint64_t>(KDX::REQUEST_HEADER_FIELDS_TOO_LARGE));
    // Eight bytes are needed for the 64-bit values above to survive the cast.
    EXPECT_EQ(8u, sizeof(KDX::Status));
}
