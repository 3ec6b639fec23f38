// Driver entry: registers the driver's routines with the tape class host.
#include "tape/zrt.h"

namespace {

// One entry of the media type table (see media_types.cpp).
constexpr ULONG kMediaTypesSupported = 1;

}  // namespace

// The result of the class driver's registration is returned unchanged, so a failure there becomes
// the result of loading this driver.
ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    TAPE_INIT_DATA_EX InitData;
    // Must come before the assignments: a field not set below then reads as zero or null, not as
    // leftover stack contents.
    TapeClassZeroMemory(&InitData, sizeof(InitData));

    InitData.InitDataSize = sizeof(InitData);
    InitData.VerifyInquiry = VerifyInquiry;
    // VerifyInquiry and ExtensionInit both ignore their capabilities page argument, so nothing
    // here depends on that page being queried.
    InitData.QueryModeCapabilitiesPage = FALSE;
    // Room for the DriveId that ExtensionInit stores and SetDriveParameters checks at call 0.
    InitData.MinitapeExtensionSize = sizeof(MINITAPE_EXTENSION);
    InitData.ExtensionInit = ExtensionInit;
    // Covers commands that set no time-out themselves, such as WRITE FILEMARKS; BuildErase sets
    // its own.
    InitData.DefaultTimeOutValue = zrt::kDefaultTimeOutSeconds;
    InitData.TapeError = TapeError;
    InitData.CommandExtensionSize = zrt::kCommandExtensionSize;
    InitData.CreatePartition = CreatePartition;
    InitData.Erase = Erase;
    InitData.GetDriveParameters = GetDriveParameters;
    InitData.GetMediaParameters = GetMediaParameters;
    InitData.GetPosition = GetPosition;
    InitData.GetStatus = GetStatus;
    InitData.Prepare = Prepare;
    InitData.SetDriveParameters = SetDriveParameters;
    InitData.SetMediaParameters = SetMediaParameters;
    InitData.SetPosition = SetPosition;
    InitData.WriteMarks = WriteMarks;
    InitData.TapeGetMediaTypes = TapeGetMediaTypes;
    InitData.MediaTypesSupported = kMediaTypesSupported;

    return TapeClassInitialize(DriverObject, RegistryPath, &InitData);
}
