// Device addresses: the kind of error decides the tool's exit status, the message what the
// user reads.
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/open_device.h"

namespace zrt::devices {
namespace {

using ::testing::HasSubstr;

// Checks how opening a device address fails and how an emulated image is made and opened. Each row
// of the parameter table pairs an address with the error kind and a piece of the message it must
// give; the parameterised body opens the address, compares the kind exactly and the message by
// substring. A separate test needs no row: it creates a cartridge image in the temporary
// directory, opens it, and tries to create it a second time.
struct AddressCase {
    std::string name;
    std::string address;
    OpenErrorKind kind;
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, FailsWithItsKindAndMessage) {
    const AddressCase& c = GetParam();
    const OpenResult opened = open_transport(c.address);
    // A fatal check, because the lines below read error(), which has a meaning only after a failed
    // open.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
    EXPECT_THAT(opened.error().message, HasSubstr(c.message));
}

constexpr std::string_view kServed =
    "sim:PATH, iscsi://HOST[:PORT]/IQN/LUN, sg:/dev/sgN or a device path (/dev/sgN, /dev/nstN)";

// The lambda at the end turns each row's name into the test's suffix, so names must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, Address,
    ::testing::Values(
        AddressCase{"SimWithoutImage", "sim:", OpenErrorKind::BadAddress, "no image in 'sim:'"},
        AddressCase{"SimImageMissing", "sim:/nonexistent/zrt/x.zrt", OpenErrorKind::BadAddress,
                    "no cartridge image at '/nonexistent/zrt/x.zrt'"},
        AddressCase{"IscsiWithoutLun", "iscsi://127.0.0.1/iqn.2026-12.test:tape",
                    OpenErrorKind::BadAddress, "no LUN"},
        AddressCase{"IscsiWithCredentials", "iscsi://u%p@127.0.0.1/iqn.x:y/1",
                    OpenErrorKind::BadAddress, "must not carry credentials"},
        AddressCase{"UnknownScheme", "tape:0", OpenErrorKind::BadAddress,
                    "unknown device address 'tape:0': write " + std::string(kServed)},
        AddressCase{"CredentialsInAnUnknownScheme", "ISCSI://user%secret@host/iqn.x:y/1",
                    OpenErrorKind::BadAddress,
                    "'ISCSI://(user information removed)@host/iqn.x:y/1'"},
        // Paths, as mt takes them, name SCSI generic or tape nodes; anything else is the user's
        // to mend, and the message says what the path names.
        AddressCase{"AbsolutePathToNothing", "/nonexistent/dev/nst0", OpenErrorKind::BadAddress,
                    "cannot look at /nonexistent/dev/nst0: No such file or directory"},
        AddressCase{"RelativePathToNothing", "nst0-none", OpenErrorKind::BadAddress,
                    "cannot look at nst0-none"},
        AddressCase{"PathWithAColon", "./a:b", OpenErrorKind::BadAddress, "cannot look at ./a:b"},
        AddressCase{"PathToAnotherDevice", "/dev/null", OpenErrorKind::BadAddress,
                    "/dev/null is a character device (1:3"},
        AddressCase{"SgWithoutPath", "sg:", OpenErrorKind::BadAddress, "no device in 'sg:'"},
        AddressCase{"SgToADirectory", "sg:/", OpenErrorKind::BadAddress,
                    "/ is a directory, not a SCSI generic (/dev/sgN) or tape (/dev/nstN) device"},
        // Nothing listens on port 1 of the loopback: refused at once.
        AddressCase{"PortalNotAnswering", "iscsi://127.0.0.1:1/iqn.2026-12.test:none/1",
                    OpenErrorKind::CannotOpen, "cannot connect"}),
    [](const ::testing::TestParamInfo<AddressCase>& tested) { return tested.param.name; });

TEST(Address, AnEmulatedImageOpens) {
    const std::filesystem::path image = std::filesystem::path(::testing::TempDir()) /
                                        ("devices_test_" + std::to_string(::getpid()) + ".zrt");
    // The process id can recur between runs, and a leftover file would make the creation below
    // fail, so the path is cleared first.
    std::filesystem::remove(image);
    CartridgeSettings one_mebibyte;
    // 1 << 20 is 1,048,576 bytes.
    one_mebibyte.capacity_bytes = 1U << 20;
    ASSERT_TRUE(create_cartridge("sim:" + image.string(), one_mebibyte));
    const OpenResult opened = open_transport("sim:" + image.string());
    // The message is evaluated only when the check fails, so error() is not touched after a good
    // open.
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(create_cartridge("sim:" + image.string(), one_mebibyte))
        << "an existing image is never overwritten";
    std::filesystem::remove(image);
}

}  // namespace
}  // namespace zrt::devices
