// Device attach with the real driver's hooks, and the registration the host keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "tests/classhost/probe_driver.h"

namespace classhost_test {
namespace {

// Queues the INQUIRY answer before attaching. The script is shared with the transport, so the
// caller can still look at it after the transport has gone to the device.
zrt::Result<std::unique_ptr<zrt::TapeDevice>> attach_device(std::shared_ptr<Script> script,
                                                            const std::string& vendor,
                                                            const std::string& product) {
    script->push(inquiry_exchange(vendor, product));
    return zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script));
}

TEST(Attach, AcceptedDeviceGetsItsInquiryAndAnInitialisedExtension) {
    auto script = std::make_shared<Script>();
    Exchange inquiry = inquiry_exchange("KAVRO   ", "ZRT-2400        ");
    inquiry.timeout = 360;
    script->push(inquiry);
    auto device = zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script));
    ASSERT_TRUE(device.has_value()) << device.error().message;
    // The queued INQUIRY was used up, so attach did send it.
    EXPECT_TRUE(script->done());

    const zrt::InquiryInfo& info = (*device)->inquiry();
    // The answer pads the vendor to 8 bytes and the product to 16; the host keeps them without the
    // blanks.
    EXPECT_EQ(info.vendor, "KAVRO");
    EXPECT_EQ(info.product, "ZRT-2400");
    EXPECT_EQ(info.revision, "0100");
    // The per-device area has the declared size; ExtensionInit wrote DriveId 1 into it.
    const std::span<const std::uint8_t> extension = (*device)->minitape_extension();
    ASSERT_EQ(extension.size(), zrt::registered_driver()->MinitapeExtensionSize);
    // Copied out, since a span of bytes promises no alignment for a ULONG.
    ULONG drive_id = 0;
    std::memcpy(&drive_id, extension.data(), sizeof(drive_id));
    EXPECT_EQ(drive_id, 1u);
}

// The vendor and product as the device sends them, padding included, and as the message must show
// them.
struct ForeignCase {
    const char* name;
    std::string vendor;
    std::string product;
    std::string shown_vendor;
    std::string shown_product;
};

// Shown as its name in test listings and failures.
void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignDevice : public ::testing::TestWithParam<ForeignCase> {};

// The quotes are part of what is searched for, so padding left in the message fails the test:
// 'ACME' is not found in 'ACME    '.
TEST_P(ForeignDevice, IsRefusedNamingTheVendorAndProductSeen) {
    const ForeignCase& c = GetParam();
    auto script = std::make_shared<Script>();
    auto device = attach_device(script, c.vendor, c.product);
    ASSERT_FALSE(device.has_value());
    const std::string& message = device.error().message;
    EXPECT_NE(message.find("'" + c.shown_vendor + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("'" + c.shown_product + "'"), std::string::npos) << message;
    // A raw escape byte from a device could drive the terminal that prints the message.
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << "control bytes reach the message";
}

// VendorWithNul passes the length 8, as the string would otherwise end at its first NUL. It is
// padded with NULs instead of blanks, and is refused although the vendor shown reads the same as
// an accepted one. The control bytes must appear as text: byte 1B becomes the four characters
// \x1B.
INSTANTIATE_TEST_SUITE_P(
    Attach, ForeignDevice,
    ::testing::Values(
        ForeignCase{"OtherVendor", "ACME    ", "ZRT-2400        ", "ACME", "ZRT-2400"},
        ForeignCase{"OtherProduct", "KAVRO   ", "ZRT TAPE        ", "KAVRO", "ZRT TAPE"},
        ForeignCase{"VendorWithNul", std::string("KAVRO\0\0\0", 8), "ZRT-2400        ", "KAVRO",
                    "ZRT-2400"},
        ForeignCase{"ControlBytesShownEscaped", "AC\x1bME   ", "X\x1b[2J           ", "AC\\x1BME",
                    "X\\x1B[2J"}),
    [](const auto& param) { return std::string(param.param.name); });

// A target answers for a LUN it lacks, or for its controller, with its own identity: the
// message says what the LUN is, not only that the vendor is foreign.
TEST(Attach, ALunThatIsNoTapeDriveIsNamedAsSuch) {
    // Byte 0 of the INQUIRY data holds the peripheral qualifier in its upper three bits and the
    // device type in the lower five. 0x0c is qualifier 0 with type 0x0c, not a tape; 0x7f is
    // qualifier 3 with type 0x1f, no device; 0x01 is a tape drive, so there the refusal is about
    // the vendor.
    const struct {
        std::uint8_t byte0;
        const char* said;
    } cases[] = {
        {0x0c, "the LUN is not a tape drive, or does not exist (peripheral device type 0x0c"},
        {0x7f, "no device at this LUN"},
        {0x01, "the driver does not serve this device: vendor 'IET'"},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<Script>();
        Exchange inquiry = inquiry_exchange("IET     ", "Controller      ");
        // The identity is the same in all three cases, so byte 0 alone decides which message
        // comes.
        inquiry.data_in[0] = c.byte0;
        script->push(inquiry);
        auto device = zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script));
        ASSERT_FALSE(device.has_value());
        EXPECT_NE(device.error().message.find(c.said), std::string::npos) << device.error().message;
        EXPECT_NE(device.error().message.find("'Controller'"), std::string::npos);
    }
}

// The command fails in the transport, before any INQUIRY data can be judged; the message must name
// both the command and the status.
TEST(Attach, FailedInquiryIsAnErrorThatSaysSo) {
    auto script = std::make_shared<Script>();
    Exchange inquiry = inquiry_exchange("KAVRO   ", "ZRT-2400        ");
    inquiry.outcome.transport = zrt::TransportResult::Timeout;
    script->push(inquiry);
    auto device = zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script));
    ASSERT_FALSE(device.has_value());
    EXPECT_NE(device.error().message.find("INQUIRY"), std::string::npos);
    EXPECT_NE(device.error().message.find("TAPE_STATUS_IO_TIMEOUT"), std::string::npos);
}

// Each record is a copy of the registered one with a single fault, so the refusal can have no
// other cause. The script holds no exchange, and nothing may have been received: the record is
// checked before the INQUIRY goes out.
TEST(Attach, ARecordOfAnotherSizeOrWithoutVerifyInquiryIsRefusedBeforeAnythingIsSent) {
    TAPE_INIT_DATA_EX wrong_size = *zrt::registered_driver();
    wrong_size.InitDataSize = sizeof(TAPE_INIT_DATA_EX) - 4;
    TAPE_INIT_DATA_EX no_verify = *zrt::registered_driver();
    no_verify.VerifyInquiry = nullptr;
    for (const TAPE_INIT_DATA_EX& record : {wrong_size, no_verify}) {
        auto script = std::make_shared<Script>();
        auto device = zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script), record);
        EXPECT_FALSE(device.has_value());
        EXPECT_TRUE(script->received().empty());
    }
}

TEST(Registration, ARecordOfAnotherSizeIsRefusedAndTheKeptOneStays) {
    // Held by value, so a later registration cannot change what is compared at the end.
    const zrt::Result<TAPE_INIT_DATA_EX> before = zrt::registered_driver();
    ASSERT_TRUE(before.has_value()) << before.error().message;
    EXPECT_EQ(before->InitDataSize, sizeof(TAPE_INIT_DATA_EX));

    TAPE_INIT_DATA_EX other{};
    // Too large by 8 here; the attach test above covers a size that is too small.
    other.InitDataSize = sizeof(TAPE_INIT_DATA_EX) + 8;
    // Nonzero means refused. A null record must be refused too, not read.
    EXPECT_NE(TapeClassInitialize(nullptr, nullptr, &other), 0u);
    EXPECT_NE(TapeClassInitialize(nullptr, nullptr, nullptr), 0u);

    const zrt::Result<TAPE_INIT_DATA_EX> after = zrt::registered_driver();
    ASSERT_TRUE(after.has_value());
    // The refused record has a null GetStatus, so this comparison would show it if it had replaced
    // the kept one.
    EXPECT_EQ(after->GetStatus, before->GetStatus);
    EXPECT_EQ(after->InitDataSize, sizeof(TAPE_INIT_DATA_EX));
}

}  // namespace
}  // namespace classhost_test
