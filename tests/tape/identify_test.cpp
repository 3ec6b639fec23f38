// Drive identification by INQUIRY data, and the remap of the operator's removal request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace {

// Neither 0 nor 1, the two results identification can give here, so a DriveId that ExtensionInit
// failed to write cannot pass as a real answer, not even for the rows that expect 0.
constexpr ULONG kDriveIdBefore = 0xDEADBEEF;
// A nonzero fill for RemainingCapacity. The tests compare against it afterwards, so clearing the
// field shows up just as any other write would.
constexpr ULONG kCapacityBefore = 0xA5A5A5A5;

// One INQUIRY response and the drive id it must produce. A drive_id of 1 also means VerifyInquiry
// has to accept the device, and 0 that it has to refuse it.
struct InquiryCase {
    std::string name;
    std::string vendor;   // bytes 8 to 15; shorter strings leave the rest zero
    std::string product;  // bytes 16 to 31
    ULONG drive_id;
    UCHAR other_bytes = 0;  // bytes 0 to 7 and 32 to 35, which are not looked at
};

// Builds the INQUIRY data for a row. The copies take their length from the strings, so a row must
// keep vendor within 8 bytes and product within 16.
INQUIRYDATA inquiry(const InquiryCase& row) {
    INQUIRYDATA data;
    // The fill has to come first, because it covers the whole structure. The two fields are zeroed
    // after it, so a short string is followed by NULs and not by other_bytes: with 0xFF and the
    // 12-byte "ZRT TAPE ZRT", bytes 28 to 31 are still zero.
    std::memset(&data, row.other_bytes, sizeof(data));
    std::memset(data.VendorId, 0, sizeof(data.VendorId));
    std::memset(data.ProductId, 0, sizeof(data.ProductId));
    std::memcpy(data.VendorId, row.vendor.data(), row.vendor.size());
    std::memcpy(data.ProductId, row.product.data(), row.product.size());
    return data;
}

class Identification : public ::testing::TestWithParam<InquiryCase> {
protected:
    void SetUp() override { test_host::reset(); }
};

// Runs the same data through three entry points, so a change to the matching rule in one that is
// not carried to the others fails here.
TEST_P(Identification, VerifyInquiryAndExtensionInitAgree) {
    INQUIRYDATA data = inquiry(GetParam());
    ASSERT_LE(GetParam().vendor.size(), sizeof(data.VendorId));
    ASSERT_LE(GetParam().product.size(), sizeof(data.ProductId));

    EXPECT_EQ(IdentifyDrive(&data), GetParam().drive_id);
    EXPECT_EQ(VerifyInquiry(&data, nullptr), GetParam().drive_id == 1 ? TRUE : FALSE);

    // ExtensionInit identifies on its own, without VerifyInquiry having run for this device.
    MINITAPE_EXTENSION extension{kDriveIdBefore, kCapacityBefore};
    // The third argument is null here, as is the second one of VerifyInquiry above, so
    // identification has to work from the INQUIRY data alone.
    ExtensionInit(&extension, &data, nullptr);
    EXPECT_EQ(extension.DriveId, GetParam().drive_id);
    EXPECT_EQ(extension.RemainingCapacity, kCapacityBefore);
}

// Strings are spelled with explicit blanks and NULs: the compare is byte for byte.
using namespace std::string_literals;

// The rows pin down two rules. The vendor counts for its first six bytes, blank included: "KAVRO
// XY" matches, while "KAVROS  " and a NUL in sixth place do not. The product must begin with
// "ZRT-" or with the full 12 bytes "ZRT TAPE ZRT", so "ZRT TAPE" followed by blanks gives 0. The s
// suffix keeps the embedded NULs, at which a plain literal would be cut short.
INSTANTIATE_TEST_SUITE_P(
    Inquiry, Identification,
    ::testing::Values(InquiryCase{"FullProduct", "KAVRO   ", "ZRT TAPE ZRT    ", 1},
                      InquiryCase{"FullProductAnyTail", "KAVRO   ", "ZRT TAPE ZRT\xFF\x01?x", 1},
                      InquiryCase{"FullProductOtherBytesSet", "KAVRO   ", "ZRT TAPE ZRT", 1, 0xFF},
                      InquiryCase{"VendorLastTwoBytesAnything", "KAVRO \xFF\x00"s, "ZRT TAPE ZRT",
                                  1},
                      InquiryCase{"VendorLastTwoBytesLetters", "KAVRO XY", "ZRT-", 1},
                      InquiryCase{"ProductPrefix", "KAVRO   ", "ZRT-2000        ", 1},
                      InquiryCase{"ProductPrefixOnly", "KAVRO   ", "ZRT-", 1},
                      InquiryCase{"ProductTapeThenBlanks", "KAVRO   ", "ZRT TAPE        ", 0},
                      InquiryCase{"ProductDiffersInLastByte", "KAVRO   ", "ZRT TAPE ZRU    ", 0},
                      InquiryCase{"ProductDiffersInFirstByte", "KAVRO   ", "XRT TAPE ZRT    ", 0},
                      InquiryCase{"ProductLowerCase", "KAVRO   ", "zrt tape zrt    ", 0},
                      InquiryCase{"ProductPrefixLowerCase", "KAVRO   ", "zrt-2000        ", 0},
                      InquiryCase{"ProductPrefixOtherSeparator", "KAVRO   ", "ZRT_2000        ", 0},
                      InquiryCase{"ProductLeadingBlank", "KAVRO   ", " ZRT-2000       ", 0},
                      InquiryCase{"ProductEmpty", "KAVRO   ", "", 0},
                      InquiryCase{"VendorSixthByteNul", "KAVRO\0\0\0"s, "ZRT TAPE ZRT    ", 0},
                      InquiryCase{"VendorLowerCase", "kavro   ", "ZRT TAPE ZRT    ", 0},
                      InquiryCase{"VendorLetterInSixthByte", "KAVROS  ", "ZRT-2000        ", 0},
                      InquiryCase{"VendorShiftedRight", " KAVRO  ", "ZRT TAPE ZRT    ", 0},
                      InquiryCase{"OtherVendor", "OTHER   ", "ZRT TAPE ZRT    ", 0},
                      InquiryCase{"AllZero", "", "", 0}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// TapeError
// ---------------------------------------------------------------------------------------------

// Exactly the 14 bytes TapeError may rely on, so a read beyond them is caught by the sanitizer.
constexpr std::size_t kSenseBytes = 14;

// Three sense bytes and the status TapeError must leave behind when it starts from
// TAPE_STATUS_IO_DEVICE_ERROR.
struct RemapCase {
    std::string name;
    UCHAR sense_key_byte;
    UCHAR asc;
    UCHAR ascq;
    TAPE_STATUS expected;
};

class TapeErrorRemap : public ::testing::TestWithParam<RemapCase> {};

// TapeError reports through the status pointer, so the test sets the incoming status first and
// reads the same variable back. The extension is checked as well, since the remap must change
// nothing but the status.
TEST_P(TapeErrorRemap, DeviceErrorWithSense) {
    std::vector<UCHAR> sense(kSenseBytes, 0);
    // The whole byte is stored, not just the sense key in its low four bits. This lets a row set
    // the upper bits: 0x8B still has key 0x0B and is remapped, whereas 0xB0 has key 0 and is not.
    sense[2] = GetParam().sense_key_byte;
    sense[12] = GetParam().asc;
    sense[13] = GetParam().ascq;
    SCSI_REQUEST_BLOCK srb{};
    srb.SenseInfoBuffer = sense.data();
    srb.SenseInfoBufferLength = kSenseBytes;
    TAPE_STATUS status = TAPE_STATUS_IO_DEVICE_ERROR;
    MINITAPE_EXTENSION extension{1, kCapacityBefore};

    TapeError(&extension, &srb, &status);

    EXPECT_EQ(status, GetParam().expected);
    EXPECT_EQ(extension.DriveId, 1U);
    EXPECT_EQ(extension.RemainingCapacity, kCapacityBefore);
}

// The remap needs key 0x0B, 0x5A and 0x01 together. Most of the refused rows spoil one of the
// three, and the swapped row holds the right values in the wrong places.
INSTANTIATE_TEST_SUITE_P(
    Sense, TapeErrorRemap,
    ::testing::Values(RemapCase{"OperatorRemovalRequest", 0x0B, 0x5A, 0x01, TAPE_STATUS_NO_MEDIA},
                      RemapCase{"HighBitAboveSenseKey", 0x8B, 0x5A, 0x01, TAPE_STATUS_NO_MEDIA},
                      RemapCase{"AllBitsAboveSenseKey", 0xFB, 0x5A, 0x01, TAPE_STATUS_NO_MEDIA},
                      RemapCase{"AscqZero", 0x0B, 0x5A, 0x00, TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"AscqTwo", 0x0B, 0x5A, 0x02, TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"NotReadySenseKey", 0x02, 0x5A, 0x01, TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"SenseKeyInHighBitsOnly", 0xB0, 0x5A, 0x01,
                                TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"OtherAsc", 0x0B, 0x5B, 0x01, TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"AscAndAscqSwapped", 0x0B, 0x01, 0x5A, TAPE_STATUS_IO_DEVICE_ERROR},
                      RemapCase{"NoSense", 0x00, 0x00, 0x00, TAPE_STATUS_IO_DEVICE_ERROR}),
    [](const auto& row) { return row.param.name; });

class TapeErrorOtherStatus : public ::testing::TestWithParam<TAPE_STATUS> {};

// Any other status stays as it was, and the sense data is not read: there is none here.
TEST_P(TapeErrorOtherStatus, LeftAloneWithoutReadingSense) {
    SCSI_REQUEST_BLOCK srb{};
    srb.SenseInfoBuffer = nullptr;
    TAPE_STATUS status = GetParam();
    // The extension is null too, so for these statuses TapeError must return before it
    // dereferences either the extension or the sense buffer.
    TapeError(nullptr, &srb, &status);
    EXPECT_EQ(status, GetParam());
}

// TAPE_STATUS_IO_DEVICE_ERROR is left out on purpose, being the one status for which the sense
// data is consulted.
INSTANTIATE_TEST_SUITE_P(Statuses, TapeErrorOtherStatus,
                         ::testing::Values(TAPE_STATUS_SEND_SRB_AND_CALLBACK, TAPE_STATUS_SUCCESS,
                                           TAPE_STATUS_INVALID_PARAMETER, TAPE_STATUS_MEDIA_CHANGED,
                                           TAPE_STATUS_BUS_RESET, TAPE_STATUS_NO_MEDIA,
                                           TAPE_STATUS_DEVICE_NOT_READY,
                                           TAPE_STATUS_DEVICE_DATA_ERROR, TAPE_STATUS_DEVICE_BUSY));

}  // namespace

// ---------------------------------------------------------------------------------------------
// A device whose DriveId is 0 is served as usual by the routines that do not need the family
// ---------------------------------------------------------------------------------------------

namespace {

struct ServedRoutine {
    std::string name;
    TAPE_PROCESS_COMMAND_ROUTINE routine;
};

class ServedWhateverDriveId : public ::testing::TestWithParam<ServedRoutine> {};

// Makes the first call of a routine, call number 0, once per drive id and compares the returned
// status and the command bytes left in the request.
TEST_P(ServedWhateverDriveId, FirstCallAsForAFamilyDrive) {
    // One record large enough for any of the routines, asking for the first served operation.
    union {
        TAPE_SET_POSITION set_position;
        TAPE_GET_POSITION get_position;
        TAPE_PREPARE prepare;
        TAPE_ERASE erase;
        TAPE_WRITE_MARKS write_marks;
    } record{};

    std::vector<std::vector<UCHAR>> cdbs;
    std::vector<TAPE_STATUS> statuses;
    // The order matters: index 0 becomes the family drive's result, the reference, and index 1
    // that of DriveId 0.
    for (const ULONG drive_id : {zrt::kDriveIdZrt, 0U}) {
        // Both passes must start from the same host state, so the reset comes before the request
        // is created.
        test_host::reset();
        test_host::Request request;
        request.extension.DriveId = drive_id;
        statuses.push_back(request.call(GetParam().routine, &record, 0));
        cdbs.push_back(request.cdb());
    }
    // Equality alone would also hold if the routine refused both drives, so this rules out a match
    // on TAPE_STATUS_NOT_IMPLEMENTED.
    EXPECT_NE(statuses[1], TAPE_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(cdbs[1], cdbs[0]);
}

INSTANTIATE_TEST_SUITE_P(Routines, ServedWhateverDriveId,
                         ::testing::Values(ServedRoutine{"GetStatus", GetStatus},
                                           ServedRoutine{"SetPosition", SetPosition},
                                           ServedRoutine{"GetPosition", GetPosition},
                                           ServedRoutine{"Prepare", Prepare},
                                           ServedRoutine{"Erase", Erase},
                                           ServedRoutine{"WriteMarks", WriteMarks}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
