// The reports of each record, rendered in-process: their text and JSON against golden copies,
// and one key and one wording per field across every record.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mt/reports.h"
#include "mt/status_report.h"

namespace zrt::mt {
namespace {

using nlohmann::json;

// Starts from zeroes, so each switch not set here, such as ECC and data padding, is expected to
// read "off". The golden text, the wording test and the status cases share these values, so a
// change here reaches all three.
TAPE_GET_DRIVE_PARAMETERS drive_parameters() {
    TAPE_GET_DRIVE_PARAMETERS p{};
    p.Compression = TRUE;
    p.MinimumBlockSize = 1;
    p.MaximumBlockSize = 1U << 20;
    p.DefaultBlockSize = 1024;
    p.MaximumPartitionCount = 2;
    p.FeaturesLow = TAPE_DRIVE_FIXED | TAPE_DRIVE_COMPRESSION;
    // The constant carries TAPE_DRIVE_HIGH_FEATURES as a marker of the word it belongs to. The
    // marker is cleared so that only the feature's own bit is left, 0x00100000 in the golden text.
    p.FeaturesHigh = TAPE_DRIVE_SETMARKS & ~TAPE_DRIVE_HIGH_FEATURES;
    p.EOTWarningZoneSize = 512;
    return p;
}

// The two sizes take different paths in the text: 1 << 30 is shown scaled with the exact count
// behind it, while 1000 is too small to scale and stands as plain bytes.
TAPE_GET_MEDIA_PARAMETERS media_parameters() {
    TAPE_GET_MEDIA_PARAMETERS p{};
    p.Capacity.QuadPart = 1LL << 30;
    p.Remaining.QuadPart = 1000;
    p.BlockSize = 512;
    p.PartitionCount = 2;
    p.WriteProtected = TRUE;
    return p;
}

// `partition` counts from 1, as the record does, so position(1, 0) is the start of the first
// partition.
TAPE_GET_POSITION position(ULONG partition, LONGLONG block) {
    TAPE_GET_POSITION p{};
    p.Type = TAPE_LOGICAL_POSITION;
    p.Partition = partition;
    p.Offset.QuadPart = block;
    return p;
}

TEST(Reports, DriveParametersMatchTheGoldenText) {
    const Fields fields = drive_parameter_fields(drive_parameters());
    // Values start at column 18, after the padded label. The minimum of 1 also checks the singular
    // "byte".
    EXPECT_EQ(fields_text(fields),
              "compression       on\n"
              "report setmarks   off\n"
              "ECC               off\n"
              "data padding      off\n"
              "minimum block     1 byte\n"
              "maximum block     1048576 bytes\n"
              "default block     1024 bytes\n"
              "partition limit   2\n"
              "EOT warning zone  512 bytes\n"
              "features low      0x00020001\n"
              "features high     0x00100000\n"
              "features          FIXED COMPRESSION SETMARKS\n");
    // With the second argument true the list is shortened: ECC, data padding, the warning zone and
    // the two raw feature words go, while the decoded features stay.
    EXPECT_EQ(fields_text(fields, true),
              "compression       on\n"
              "report setmarks   off\n"
              "minimum block     1 byte\n"
              "maximum block     1048576 bytes\n"
              "default block     1024 bytes\n"
              "partition limit   2\n"
              "features          FIXED COMPRESSION SETMARKS\n");
    // JSON keeps plain numbers where the text formats them: 0x00020001 becomes 131073 and
    // 0x00100000 becomes 1048576. Feature names keep their TAPE_DRIVE_ prefix here and lose it in
    // the text. The comparison ignores the order of keys.
    EXPECT_EQ(fields_json(fields), json::parse(R"({
        "compression": true, "report_setmarks": false, "ecc": false, "data_padding": false,
        "minimum_block_size": 1, "maximum_block_size": 1048576, "default_block_size": 1024,
        "maximum_partition_count": 2, "eot_warning_zone_size": 512,
        "features_low": 131073, "features_high": 1048576,
        "features": ["TAPE_DRIVE_FIXED", "TAPE_DRIVE_COMPRESSION", "TAPE_DRIVE_SETMARKS"]})"));
}

TEST(Reports, MediaParametersAndPositionMatchTheGoldenText) {
    const Fields media = media_parameter_fields(media_parameters());
    EXPECT_EQ(fields_text(media),
              "write protected   yes\n"
              "block size        512 bytes (fixed)\n"
              "capacity          1.00 GiB (1073741824 bytes)\n"
              "remaining         1000 bytes\n"
              "partitions        2\n");
    // The capacity is the bare byte count, with no scaled form and no "(fixed)" remark for the
    // block size.
    EXPECT_EQ(fields_json(media), json::parse(R"({"write_protected": true, "block_size": 512,
        "capacity": 1073741824, "remaining": 1000, "partition_count": 2})"));

    // The record counts partitions from 1; the report from 0, as the drive and mt do.
    const TAPE_GET_POSITION at = position(2, 77);
    EXPECT_EQ(fields_text(position_fields(at)), "partition         1\nlogical block     77\n");
    EXPECT_EQ(fields_json(position_fields(at)), json::parse(R"({"partition": 1, "block": 77})"));
    EXPECT_EQ(position_sentence(at), "At block 77 in partition 1.\n");
}

TEST(Reports, TapeFileStateShowsWhatIsNotKnown) {
    // Block 0 is a known value and must print as 0, not fall in with the unknown case below.
    const Fields known = tape_file_fields({3, 0, {"EOF", "ONLINE"}});
    EXPECT_EQ(fields_text(known),
              "file number       3\nblock number      0\ngeneral status    EOF ONLINE\n");
    // A missing number reads "unknown" in the text and null in JSON, while an empty status list
    // reads "none" and stays an empty array.
    const Fields unknown = tape_file_fields({std::nullopt, std::nullopt, {}});
    EXPECT_EQ(fields_text(unknown),
              "file number       unknown\nblock number      unknown\ngeneral status    none\n");
    EXPECT_EQ(fields_json(unknown),
              json::parse(R"({"file_number": null, "block_number": null, "general_status": []})"));
}

TEST(Reports, MediaTypesShowTheMountedCartridge) {
    GET_MEDIA_TYPES types{};
    types.DeviceType = FILE_DEVICE_TAPE;
    types.MediaInfoCount = 1;
    // A reference into `types`, so the later change to `info` is seen by mounted_density(types)
    // without building the record again.
    auto& info = types.MediaInfo[0].DeviceSpecific.TapeInfo;
    // The cast goes through the field's own type, which lets the test store a bare number; the
    // report is expected to show it as "media type 83".
    info.MediaType = static_cast<decltype(info.MediaType)>(83);
    info.MediaCharacteristics = MEDIA_READ_WRITE | MEDIA_CURRENTLY_MOUNTED;
    info.BusType = BusTypeScsi;
    info.BusSpecificData.ScsiInformation.DensityCode = 0x4c;
    info.BusSpecificData.ScsiInformation.MediumType = 0x81;
    // The sizes were left at zero by the initialiser, and the block size is expected to read
    // "variable".
    EXPECT_EQ(media_types_text(types),
              "device type       tape\n"
              "media type 83     read-write, mounted, block size variable, density code 0x4c, "
              "medium type 0x81, SCSI bus\n");
    EXPECT_EQ(mounted_density(types), 0x4c);
    const json report = media_types_json(types);
    EXPECT_EQ(report["media"][0]["density_code"], 0x4c);
    EXPECT_TRUE(report["media"][0]["mounted"].get<bool>());

    // Only the mounted flag is taken away. The density code is still in the record, so the empty
    // result shows that the flag decides.
    info.MediaCharacteristics = MEDIA_READ_WRITE;
    EXPECT_EQ(mounted_density(types), std::nullopt) << "no density of a cartridge not mounted";
}

TEST(Reports, TransfersAndErrstatMatchTheGoldenText) {
    // The numbers agree with each other: 10 blocks of 512 bytes are 5120, less 120 of padding
    // gives 5000 bytes, and 5000 / 1024 rounds to 4.88 KiB.
    TransferSummary summary;
    summary.bytes = 5000;
    summary.blocks = 10;
    summary.block_size = 512;
    summary.fixed = true;
    summary.padding = 120;
    summary.stop = StopReason::Filemark;
    EXPECT_EQ(transfer_words("read", summary),
              "read 4.88 KiB (5000 bytes) in 10 blocks of 512 bytes");
    // Padding and the reason for stopping appear only here; the sentence above leaves them out.
    EXPECT_EQ(transfer_json(summary), json::parse(R"({"bytes": 5000, "blocks": 10,
        "mode": "fixed", "block_size": 512, "padding": 120, "stopped_at": "filemark"})"));

    // The drive's name is used only when nothing was kept; the "x" passed in the later calls does
    // not appear in their text.
    EXPECT_EQ(errstat_text(std::nullopt, "sim:t.zrt"), "No failed command kept for sim:t.zrt.\n");
    // A kept record without "failed_command" still gets a "failed CDB" line, which says that there
    // was none.
    EXPECT_EQ(errstat_text(json{{"command", "tell"}, {"message", "tell: no position"}}, "x"),
              "command           tell\n"
              "message           tell: no position\n"
              "failed CDB        none: no command sent for it failed at the drive\n");
    const json kept = {{"command", "fsf 9"},
                       {"message", "fsf 9: TAPE_STATUS_NO_DATA_DETECTED"},
                       {"failed_command",
                        {{"cdb", "11 01 00 00 09 00"},
                         {"operation", "Space(6)"},
                         {"outcome", "Check Condition; sense key: Blank Check"},
                         {"sense", ""},
                         {"residual", 0}}}};
    // The operation is put in brackets after the CDB, and a residual of 0 is printed rather than
    // dropped.
    EXPECT_EQ(errstat_text(kept, "x"),
              "command           fsf 9\n"
              "message           fsf 9: TAPE_STATUS_NO_DATA_DETECTED\n"
              "failed CDB        11 01 00 00 09 00 (Space(6))\n"
              "outcome           Check Condition; sense key: Blank Check\n"
              "sense             none\n"
              "residual          0\n");
}

// The same field reads the same in every report: a key has one label, a label one key.
TEST(Reports, EachFieldHasOneKeyAndOneWording) {
    // Two maps are needed, one for each direction: the first catches a key with two labels, the
    // second a label used for two keys.
    std::map<std::string, std::string> label_of_key;
    std::map<std::string, std::string> key_of_label;
    for (const Fields& fields :
         {drive_parameter_fields(drive_parameters()), media_parameter_fields(media_parameters()),
          position_fields(position(1, 0)), tape_file_fields({0, 0, {"BOT"}})}) {
        for (const Field& field : fields) {
            // emplace leaves an existing entry alone and returns it, so the check compares this
            // field with the first one seen under the same key; for a new key it compares the
            // field with itself.
            const auto [by_key, new_key] = label_of_key.emplace(field.key, field.label);
            EXPECT_EQ(by_key->second, field.label) << field.key;
            const auto [by_label, new_label] = key_of_label.emplace(field.label, field.key);
            EXPECT_EQ(by_label->second, field.key) << field.label;
        }
    }
}

// status shows what the drive answered and names each record it did not, with its status; a
// drive that answered none of the requests has no state to report.
TEST(Reports, StatusShowsEachRecordOrWhyItIsMissing) {
    // The two parts surface in different places: the name of the status in the JSON under
    // "unavailable", the message in the text as "unavailable (refused)".
    const Unanswered refused{TAPE_STATUS_INVALID_DEVICE_REQUEST, "refused"};
    struct Case {
        const char* what;
        bool answered;  // every request but the ready status
        TAPE_STATUS ready;
        json unavailable;  // null: none
        std::string general_status;
    };
    // WR_PROT comes from the media record, so it goes when that is refused; BOT stays, as the file
    // count is still set to the partition start. Without a cartridge the records are never filled
    // in, yet none is listed as unavailable and DR_OPEN stands alone.
    const Case cases[] = {
        {"everything", true, TAPE_STATUS_SUCCESS, nullptr, "BOT WR_PROT ONLINE"},
        {"the drive parameters alone",
         false,
         TAPE_STATUS_SUCCESS,
         {{"media_types", "TAPE_STATUS_INVALID_DEVICE_REQUEST"},
          {"position", "TAPE_STATUS_INVALID_DEVICE_REQUEST"},
          {"media_parameters", "TAPE_STATUS_INVALID_DEVICE_REQUEST"}},
         "BOT ONLINE"},
        {"no cartridge", true, TAPE_STATUS_NO_MEDIA, nullptr, "DR_OPEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusRecords records;
        records.inquiry.vendor = "KAVRO";
        records.ready = c.ready;
        // A drive that is not ready leaves these records at their defaults, which is how the "no
        // cartridge" case differs from a refusal.
        if (c.ready == TAPE_STATUS_SUCCESS) {
            // Both arms are spelled as Answer because the record and the refusal are unrelated
            // types, which the conditional operator could not bring together.
            records.media_types = c.answered ? Answer<GET_MEDIA_TYPES>(GET_MEDIA_TYPES{})
                                             : Answer<GET_MEDIA_TYPES>(refused);
            records.position = c.answered ? Answer<TAPE_GET_POSITION>(position(1, 0))
                                          : Answer<TAPE_GET_POSITION>(refused);
            records.media = c.answered ? Answer<TAPE_GET_MEDIA_PARAMETERS>(media_parameters())
                                       : Answer<TAPE_GET_MEDIA_PARAMETERS>(refused);
            records.count = tapeuse::FileCount::at_partition_start();
        }
        // Answered in each case, so the report always has something to show and must succeed.
        records.settings = drive_parameters();
        const CommandResult shown = status_report(records);
        ASSERT_TRUE(shown) << shown.error().message;
        // An absent "unavailable" comes back as null and so equals the nullptr of the cases that
        // expect none.
        EXPECT_EQ(shown->result.value("unavailable", json(nullptr)), c.unavailable);
        EXPECT_NE(shown->text.find("general status    " + c.general_status + "\n"),
                  std::string::npos)
            << shown->text;
        // Compares two truths, so the phrase must be there when requests were refused and must be
        // absent when they were answered.
        EXPECT_EQ(shown->text.find("unavailable (refused)") != std::string::npos, !c.answered)
            << shown->text;
    }

    // No record is given an answer and the settings are refused outright, so the report itself
    // must fail, with ready_failure as the reason at the end of its message.
    StatusRecords silent;
    silent.ready = TAPE_STATUS_IO_DEVICE_ERROR;
    silent.ready_failure = "no answer";
    silent.settings = refused;
    const CommandResult none = status_report(silent);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "the drive answered none of the status requests: no answer");
}

}  // namespace
}  // namespace zrt::mt
