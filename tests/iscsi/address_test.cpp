#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iscsi/iscsi_transport.h"

namespace zrt::iscsi {
namespace {

struct GoodAddress {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
    std::uint32_t lun;
    const char* portal;
};

class ParseGoodAddress : public ::testing::TestWithParam<GoodAddress> {};

TEST_P(ParseGoodAddress, YieldsItsParts) {
    const GoodAddress& c = GetParam();
    const Result<Address> parsed = parse_address(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->lun, c.lun);
    EXPECT_EQ(parsed->portal(), c.portal);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseGoodAddress,
    ::testing::Values(GoodAddress{"iscsi://127.0.0.1:3261/iqn.2026-12.test:tape/1", "127.0.0.1",
                                  3261, "iqn.2026-12.test:tape", 1, "127.0.0.1:3261"},
                      GoodAddress{"iscsi://tapehost/iqn.2026-12.test:tape/0", "tapehost",
                                  kDefaultPort, "iqn.2026-12.test:tape", 0, "tapehost:3260"},
                      GoodAddress{"iscsi://[::1]:3262/iqn.2026-12.test:tape/2", "[::1]", 3262,
                                  "iqn.2026-12.test:tape", 2, "[::1]:3262"},
                      // libiscsi's URLs escape the colons of the IQN.
                      GoodAddress{"iscsi://h:65535/iqn.2026-12.test%3Atape/16383", "h", 65535,
                                  "iqn.2026-12.test:tape", kMaxLun, "h:65535"}));

struct BadAddress {
    const char* text;
    const char* message_part;  // the message says what is wrong
};

class ParseBadAddress : public ::testing::TestWithParam<BadAddress> {};

TEST_P(ParseBadAddress, IsAClearError) {
    const Result<Address> parsed = parse_address(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find(GetParam().message_part), std::string::npos)
        << parsed.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseBadAddress,
    ::testing::Values(
        BadAddress{"http://h/iqn.x:t/1", "not an iSCSI address"},
        BadAddress{"iscsi://h", "no target name"}, BadAddress{"iscsi:///iqn.x:t/1", "host"},
        BadAddress{"iscsi://h:/iqn.x:t/1", "bad port"},
        BadAddress{"iscsi://h:0/iqn.x:t/1", "bad port"},
        BadAddress{"iscsi://h:65536/iqn.x:t/1", "bad port"},
        BadAddress{"iscsi://h:+80/iqn.x:t/1", "bad port"},
        BadAddress{"iscsi://h:3260x/iqn.x:t/1", "bad port"},
        BadAddress{"iscsi://[::1/iqn.x:t/1", "IPv6"},
        BadAddress{"iscsi://[::1]3260/iqn.x:t/1", "bad host"},
        BadAddress{"iscsi://h_1/iqn.x:t/1", "host"}, BadAddress{"iscsi://h/iqn.x:t", "no LUN"},
        BadAddress{"iscsi://h//1", "no target name"}, BadAddress{"iscsi://h/iqn.x:t/", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/16384", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/-1", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/1/", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/1/2", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/99999999999999999999", "bad LUN"},
        BadAddress{"iscsi://h/iqn.x:t/1?header_digest=crc32c", "options"},
        BadAddress{"iscsi://h/iqn.x%3/1", "%-escape"},
        BadAddress{"iscsi://h/iqn.x%zz:t/1", "%-escape"},
        BadAddress{"iscsi://h/iqn.x%2Ft/1", "may hold only"},
        BadAddress{"iscsi://h/iqn x:t/1", "may hold only"}));

TEST(ParseAddress, RefusesCredentialsWithoutRepeatingThem) {
    for (const char* text :
         {"iscsi://operator%hunter2@h/iqn.x:t/1", "iscsi://operator%hunter2@h:3260/iqn.x:t/1",
          "iscsi://operator%3Ahunter2%40h/iqn.x:t/1", "iscsi://operator%3Ahunter2/iqn.x:t/1",
          "iscsi://h/iqn.x:t%40hunter2/1", "not-even-iscsi operator%hunter2@"}) {
        const Result<Address> parsed = parse_address(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message.find("hunter2"), std::string::npos)
            << parsed.error().message;
        EXPECT_THAT(parsed.error().message,
                    ::testing::AnyOf(::testing::HasSubstr("must not carry credentials"),
                                     ::testing::HasSubstr("host not shown"),
                                     ::testing::HasSubstr("may carry a password")));
    }
}

struct ShownCase {
    const char* address;
    const char* shown;
};

void PrintTo(const ShownCase& c, std::ostream* out) { *out << c.address; }

class ShownAddress : public ::testing::TestWithParam<ShownCase> {};

// What may be a password (the user information, plain or %-escaped, or a host part with
// escapes in it) is taken out; the rest of the address still says which drive was meant.
TEST_P(ShownAddress, LeavesOutWhatMayBeAPassword) {
    EXPECT_EQ(shown_address(GetParam().address), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ShownAddress,
    ::testing::Values(ShownCase{"iscsi://127.0.0.1:3261/iqn.2026-12.test%3Atape/1",
                                "iscsi://127.0.0.1:3261/iqn.2026-12.test%3Atape/1"},
                      ShownCase{"iscsi://user:s3cret@127.0.0.1/iqn.x:t/1",
                                "iscsi://(user information removed)@127.0.0.1/iqn.x:t/1"},
                      ShownCase{"ISCSI://user%s3cret@host:3260/iqn.x:t/1",
                                "ISCSI://(user information removed)@host:3260/iqn.x:t/1"},
                      ShownCase{"iscsi://user%3As3cret%40127.0.0.1/iqn.x:t/1",
                                "iscsi://(user information removed)@127.0.0.1/iqn.x:t/1"},
                      ShownCase{"iscsi://us@er:s3cret%40[::1]:3260/iqn.x:t/1",
                                "iscsi://(user information removed)@[::1]:3260/iqn.x:t/1"},
                      ShownCase{"iscsi://user%3As3cret/iqn.x:t/1",
                                "iscsi://(host not shown: it may hold a password)/iqn.x:t/1"},
                      ShownCase{"iscsi://h/iqn.x:t/1@s3cret",
                                "iscsi://... (the rest is not shown: it may carry a password)"},
                      ShownCase{"user%s3cret@127.0.0.1",
                                "... (the rest is not shown: it may carry a password)"},
                      ShownCase{"tape:0", "tape:0"}));

TEST(ParseAddress, TargetNameOfMoreThan223BytesIsRefused) {
    const std::string at_limit = "iqn." + std::string(219, 'a');
    EXPECT_TRUE(parse_address("iscsi://h/" + at_limit + "/1"));
    const Result<Address> parsed = parse_address("iscsi://h/" + at_limit + "a/1");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find("223"), std::string::npos);
}

}  // namespace
}  // namespace zrt::iscsi
