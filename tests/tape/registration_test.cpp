// DriverEntry: the registration record handed to TapeClassInitialize, and the status returned.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace {

// Calls DriverEntry against a test host and checks the record it registers and the status it
// returns. The fixture resets the host, register_driver dirties the stack and calls DriverEntry,
// and the host state then holds the call count, the arguments and the record for the tests to
// read. One test compares the record as raw bytes, others field by field. A status for the host to
// return must be set after the reset and before the call.
constexpr UCHAR kStackJunk = 0xA5;

// Leaves junk where DriverEntry's frame will be, so a record that is not cleared shows it.
[[gnu::noinline]] void dirty_stack() {
    // volatile keeps these writes, which nothing reads back, from being optimised away. The block
    // is large so that the next call's frame is likely to fall within it.
    volatile UCHAR junk[8192];
    for (auto& byte : junk) {
        byte = kStackJunk;
    }
}

ULONG register_driver(PVOID driver_object, PVOID registry_path) {
    // Has to come directly before DriverEntry, as a call in between could overwrite the junk.
    dirty_stack();
    return DriverEntry(driver_object, registry_path);
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { test_host::reset(); }
};

// The whole record, byte for byte, padding and the three further fields included: cleared,
// then filled with the driver's routines and sizes.
TEST_F(RegistrationTest, RecordHoldsExactlyTheDriversRoutinesAndSizes) {
    register_driver(nullptr, nullptr);
    // Stops the test if nothing was registered, since there would be no bytes to compare; a second
    // registration fails too.
    ASSERT_EQ(test_host::state().initialize_calls, 1);

    TAPE_INIT_DATA_EX expected;
    // memset rather than an initialiser, because the comparison covers padding, which an
    // initialiser need not clear. PreProcessReadWrite and Reserved get no value below, so they
    // must be zero in the driver's record.
    std::memset(&expected, 0, sizeof(expected));
    expected.InitDataSize = sizeof(TAPE_INIT_DATA_EX);
    expected.VerifyInquiry = VerifyInquiry;
    expected.QueryModeCapabilitiesPage = FALSE;
    // A plain number here and sizeof(MINITAPE_EXTENSION) in the field test together hold that
    // structure at 8 bytes.
    expected.MinitapeExtensionSize = 8;
    expected.ExtensionInit = ExtensionInit;
    expected.DefaultTimeOutValue = 360;
    expected.TapeError = TapeError;
    expected.CommandExtensionSize = 4;
    expected.CreatePartition = CreatePartition;
    expected.Erase = Erase;
    expected.GetDriveParameters = GetDriveParameters;
    expected.GetMediaParameters = GetMediaParameters;
    expected.GetPosition = GetPosition;
    expected.GetStatus = GetStatus;
    expected.Prepare = Prepare;
    expected.SetDriveParameters = SetDriveParameters;
    expected.SetMediaParameters = SetMediaParameters;
    expected.SetPosition = SetPosition;
    expected.WriteMarks = WriteMarks;
    expected.TapeGetMediaTypes = TapeGetMediaTypes;
    expected.MediaTypesSupported = 1;

    const auto& bytes = test_host::state().registered_bytes;
    // memcmp needs equal sizes, or it would read past the shorter block.
    ASSERT_EQ(bytes.size(), sizeof(expected));
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof(expected)), 0);
}

// Each field on its own, so a failure names the field.
struct RoutineSlot {
    std::string name;
    // A pointer to member lets one test body read any slot. The slots share one type, so the
    // compiler would accept Erase in the WriteMarks slot; the comparison at run time is what
    // catches it.
    TAPE_PROCESS_COMMAND_ROUTINE TAPE_INIT_DATA_EX::*field;
    TAPE_PROCESS_COMMAND_ROUTINE routine;
};

class RegistrationSlot : public RegistrationTest,
                         public ::testing::WithParamInterface<RoutineSlot> {};

TEST_P(RegistrationSlot, HoldsTheRoutineOfItsName) {
    register_driver(nullptr, nullptr);
    const auto& record = *test_host::state().registered;
    EXPECT_EQ(record.*GetParam().field, GetParam().routine);
}

// PreProcessReadWrite is expected to be null: the driver registers no routine there.
INSTANTIATE_TEST_SUITE_P(
    CommandRoutines, RegistrationSlot,
    ::testing::Values(
        RoutineSlot{"CreatePartition", &TAPE_INIT_DATA_EX::CreatePartition, CreatePartition},
        RoutineSlot{"Erase", &TAPE_INIT_DATA_EX::Erase, Erase},
        RoutineSlot{"GetDriveParameters", &TAPE_INIT_DATA_EX::GetDriveParameters,
                    GetDriveParameters},
        RoutineSlot{"GetMediaParameters", &TAPE_INIT_DATA_EX::GetMediaParameters,
                    GetMediaParameters},
        RoutineSlot{"GetPosition", &TAPE_INIT_DATA_EX::GetPosition, GetPosition},
        RoutineSlot{"GetStatus", &TAPE_INIT_DATA_EX::GetStatus, GetStatus},
        RoutineSlot{"Prepare", &TAPE_INIT_DATA_EX::Prepare, Prepare},
        RoutineSlot{"SetDriveParameters", &TAPE_INIT_DATA_EX::SetDriveParameters,
                    SetDriveParameters},
        RoutineSlot{"SetMediaParameters", &TAPE_INIT_DATA_EX::SetMediaParameters,
                    SetMediaParameters},
        RoutineSlot{"SetPosition", &TAPE_INIT_DATA_EX::SetPosition, SetPosition},
        RoutineSlot{"WriteMarks", &TAPE_INIT_DATA_EX::WriteMarks, WriteMarks},
        RoutineSlot{"PreProcessReadWrite", &TAPE_INIT_DATA_EX::PreProcessReadWrite, nullptr},
        RoutineSlot{"TapeGetMediaTypes", &TAPE_INIT_DATA_EX::TapeGetMediaTypes, TapeGetMediaTypes}),
    [](const auto& row) { return row.param.name; });

TEST_F(RegistrationTest, DeviceHooksSizesAndTimeOut) {
    register_driver(nullptr, nullptr);
    const auto& record = *test_host::state().registered;
    EXPECT_EQ(record.InitDataSize, sizeof(TAPE_INIT_DATA_EX));
    EXPECT_EQ(record.VerifyInquiry, VerifyInquiry);
    EXPECT_EQ(record.QueryModeCapabilitiesPage, FALSE);
    EXPECT_EQ(record.MinitapeExtensionSize, sizeof(MINITAPE_EXTENSION));
    EXPECT_EQ(record.ExtensionInit, ExtensionInit);
    EXPECT_EQ(record.DefaultTimeOutValue, 360U);
    EXPECT_EQ(record.TapeError, TapeError);
    EXPECT_EQ(record.CommandExtensionSize, 4U);
    EXPECT_EQ(record.MediaTypesSupported, 1U);
    // Without clearing, stack junk such as 0xA5A5A5A5 could show up in these fields.
    for (const ULONG reserved : record.Reserved) {
        EXPECT_EQ(reserved, 0U);
    }
}

// DriverEntry passes its arguments through in order and returns the host's status unchanged,
// a refused registration included.
class RegistrationStatus : public RegistrationTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RegistrationStatus, ReturnedUnchanged) {
    // Only the addresses matter, and they differ, so swapped arguments would fail.
    int driver_object = 0;
    char registry_path[] = "registry";
    test_host::state().initialize_result = GetParam();
    EXPECT_EQ(register_driver(&driver_object, registry_path), GetParam());
    EXPECT_EQ(test_host::state().initialize_calls, 1);
    EXPECT_EQ(test_host::state().driver_object, &driver_object);
    EXPECT_EQ(test_host::state().registry_path, registry_path);
}

// The values run from zero to 0xFFFFFFFF, some with the top bit set, so a status narrowed or
// reduced to plain success or failure would show.
INSTANTIATE_TEST_SUITE_P(Statuses, RegistrationStatus,
                         ::testing::Values(0x00000000U, 0x00000001U, 0xC0000001U, 0xC000000DU,
                                           0x80000005U, 0xFFFFFFFFU));

}  // namespace
