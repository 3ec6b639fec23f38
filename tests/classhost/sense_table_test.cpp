// Every outcome of a command and the status the caller gets for it: the driver's own GetStatus
// and TapeError, the host's sense table, over a scripted TEST UNIT READY.
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "tests/classhost/probe_driver.h"
#include "tests/support/tape_statuses.h"

namespace classhost_test {
namespace {

using zrt::ScsiOutcome;
using zrt::TransportResult;

// One row: the outcome and sense bytes the script answers with, and the status get_status() must
// then return. Rows are built by position, so a new field belongs at the end with a default, as
// keep_sense_length has, or the existing rows shift.
struct SenseCase {
    const char* name;
    ScsiOutcome outcome;
    std::string sense;  // hex
    TAPE_STATUS status;
    // When true, the script leaves outcome.sense_length as the row gives it instead of setting it
    // to the size of the sense, so bytes can lie in the buffer without being counted.
    bool keep_sense_length = false;
};

// Shown as its name in test listings and failures.
void PrintTo(const SenseCase& c, std::ostream* out) { *out << c.name; }

// Sets the SCSI status alone. Rows such as Busy therefore rely on the defaults of ScsiOutcome
// describing a command that was delivered.
ScsiOutcome status_only(std::uint8_t scsi_status) {
    ScsiOutcome outcome;
    outcome.scsi_status = scsi_status;
    return outcome;
}

// Leaves the SCSI status at its default, so in these rows the transport result alone has to decide
// the status.
ScsiOutcome transport(TransportResult result) {
    ScsiOutcome outcome;
    outcome.transport = result;
    return outcome;
}

// Carries no sense length of its own: the script fills that in from each row's sense bytes.
const ScsiOutcome kCheck = status_only(zrt::kScsiStatusCheckCondition);

// Fixed-format sense with byte 2 (flags and key) and ASC/ASCQ given.
std::string fixed(std::uint8_t flags_and_key, std::uint8_t asc = 0, std::uint8_t ascq = 0) {
    // The flags travel in the key argument because both share byte 2. For example, 0x80 is the
    // filemark flag with key 0, and 0x40 is the end-of-medium flag with key 0.
    return fixed_sense(flags_and_key, asc, ascq);
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class SenseTable : public DeviceTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(SenseTable, GivesTheStatusOfTheOutcome) {
    const SenseCase& c = GetParam();
    // Exchanges are played in the order they were pushed, so attaching has to finish before the
    // TEST UNIT READY is queued.
    attach_real_driver();
    Exchange tur = expect("00 00 00 00 00 00");
    tur.outcome = c.outcome;
    tur.sense = bytes(c.sense);
    tur.keep_sense_length = c.keep_sense_length;
    script->push(tur);

    EXPECT_EQ(named(device->get_status()), named(c.status));
}

// Neighbouring rows differ in the one field that decides. With flag 0x40, ASCQ 02h gives the end
// of the media and 04h the beginning; 5Ah/01h means no media under key 0Bh but stays an I/O error
// under key 04h. The row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SenseTable,
    ::testing::Values(
        SenseCase{"Good", status_only(zrt::kScsiStatusGood), "", TAPE_STATUS_SUCCESS},
        SenseCase{"NoSenseFilemark", kCheck, fixed(0x80), TAPE_STATUS_FILEMARK_DETECTED},
        SenseCase{"NoSenseFilemarkSetmark", kCheck, fixed(0x80, 0x00, 0x03),
                  TAPE_STATUS_SETMARK_DETECTED},
        SenseCase{"NoSenseEndOfMedium", kCheck, fixed(0x40, 0x00, 0x02), TAPE_STATUS_END_OF_MEDIA},
        SenseCase{"NoSenseBeginningOfMedium", kCheck, fixed(0x40, 0x00, 0x04),
                  TAPE_STATUS_BEGINNING_OF_MEDIA},
        SenseCase{"NoSenseIncorrectLength", kCheck, fixed(0x20), TAPE_STATUS_INVALID_BLOCK_LENGTH},
        SenseCase{"NoSenseWithoutMarks", kCheck, fixed(0x00), TAPE_STATUS_SUCCESS},
        SenseCase{"RecoveredError", kCheck, fixed(0x01, 0x17, 0x01), TAPE_STATUS_SUCCESS},
        SenseCase{"NotReadyNoMedium", kCheck, fixed(0x02, 0x3A, 0x00), TAPE_STATUS_NO_MEDIA},
        SenseCase{"NotReadyBecoming", kCheck, fixed(0x02, 0x04, 0x01),
                  TAPE_STATUS_DEVICE_NOT_READY},
        SenseCase{"MediumError", kCheck, fixed(0x03, 0x11, 0x00), TAPE_STATUS_DEVICE_DATA_ERROR},
        SenseCase{"HardwareError", kCheck, fixed(0x04, 0x44, 0x00), TAPE_STATUS_IO_DEVICE_ERROR},
        SenseCase{"AbortedCommand", kCheck, fixed(0x0B, 0x47, 0x00), TAPE_STATUS_IO_DEVICE_ERROR},
        SenseCase{"AbortedOperatorRemovalRequest", kCheck, fixed(0x0B, 0x5A, 0x01),
                  TAPE_STATUS_NO_MEDIA},
        SenseCase{"HardwareErrorOperatorRemovalRequest", kCheck, fixed(0x04, 0x5A, 0x01),
                  TAPE_STATUS_IO_DEVICE_ERROR},
        SenseCase{"IllegalRequest", kCheck, fixed(0x05, 0x24, 0x00),
                  TAPE_STATUS_INVALID_DEVICE_REQUEST},
        SenseCase{"UnitAttentionMediumChanged", kCheck, fixed(0x06, 0x28, 0x00),
                  TAPE_STATUS_MEDIA_CHANGED},
        SenseCase{"UnitAttentionReset", kCheck, fixed(0x06, 0x29, 0x00), TAPE_STATUS_BUS_RESET},
        SenseCase{"UnitAttentionOther", kCheck, fixed(0x06, 0x2A, 0x01),
                  TAPE_STATUS_IO_DEVICE_ERROR},
        SenseCase{"DataProtect", kCheck, fixed(0x07, 0x27, 0x00),
                  TAPE_STATUS_MEDIA_WRITE_PROTECTED},
        SenseCase{"BlankCheck", kCheck, fixed(0x08, 0x00, 0x05), TAPE_STATUS_NO_DATA_DETECTED},
        SenseCase{"VolumeOverflow", kCheck, fixed(0x0D, 0x00, 0x02), TAPE_STATUS_EOM_OVERFLOW},
        SenseCase{"DeferredError", kCheck, "71 00 03 00 00 00 00 0A 00 00 00 00 0C 00",
                  TAPE_STATUS_DEVICE_DATA_ERROR},
        SenseCase{"Busy", status_only(zrt::kScsiStatusBusy), "", TAPE_STATUS_DEVICE_BUSY},
        SenseCase{"ReservationConflict", status_only(zrt::kScsiStatusReservationConflict), "",
                  TAPE_STATUS_DEVICE_BUSY},
        SenseCase{"TransportTimeout", transport(TransportResult::Timeout), "",
                  TAPE_STATUS_IO_TIMEOUT},
        SenseCase{"TransportLostDevice", transport(TransportResult::DeviceLost), "",
                  TAPE_STATUS_DEVICE_NOT_CONNECTED},
        SenseCase{"CheckConditionWithoutSense", kCheck, "", TAPE_STATUS_IO_DEVICE_ERROR},
        // Bytes in the buffer that the transport does not count as sense are not read.
        SenseCase{"SenseBytesNotCounted", kCheck, fixed(0x02, 0x3A, 0x00),
                  TAPE_STATUS_IO_DEVICE_ERROR, true},
        SenseCase{"UnknownSenseFormat", kCheck, "7F 00 02 00 00 00 00 0A 00 00 00 00 3A 00",
                  TAPE_STATUS_IO_DEVICE_ERROR},
        // Descriptor format: key, ASC and ASCQ in bytes 1 to 3; marks in a stream descriptor;
        // TapeError still recognises the operator removal request.
        SenseCase{"DescriptorNotReadyNoMedium", kCheck, "72 02 3A 00 00 00 00 00",
                  TAPE_STATUS_NO_MEDIA},
        SenseCase{"DescriptorFilemark", kCheck, "72 00 00 01 00 00 00 04 04 02 00 80",
                  TAPE_STATUS_FILEMARK_DETECTED},
        SenseCase{"DescriptorOperatorRemovalRequest", kCheck, "72 0B 5A 01 00 00 00 00",
                  TAPE_STATUS_NO_MEDIA}),
    [](const auto& param) { return std::string(param.param.name); });

// Collects the names in a set, where a duplicate disappears, so comparing sizes at the end finds
// any clash without comparing pairs.
TEST(StatusText, EveryStatusHasItsOwnNameAndAMessage) {
    // Holds views, not copies: the text status_name() returns must outlive the call.
    std::set<std::string_view> names;
    for (const TAPE_STATUS status : zrt::test::kAllTapeStatuses) {
        EXPECT_TRUE(zrt::status_name(status).starts_with("TAPE_STATUS_")) << status;
        EXPECT_FALSE(zrt::status_message(status).empty()) << zrt::status_name(status);
        names.insert(zrt::status_name(status));
    }
    // A value cast from a plain number must also get a name that no listed status has; this is the
    // extra one in the count below.
    names.insert(zrt::status_name(static_cast<TAPE_STATUS>(14)));
    EXPECT_EQ(names.size(), std::size(zrt::test::kAllTapeStatuses) + 1)
        << "two statuses share a name";
}

}  // namespace
}  // namespace classhost_test
