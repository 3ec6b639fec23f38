// What zrt-rmt derives from records: struct mtget, errno values, and which device a name may
// reach on this machine's file system.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "rmt/device_name.h"
#include "rmt/errors.h"
#include "rmt/mtget.h"

namespace zrt::rmt {
namespace {

// Checks three derivations that need no running server: a status record built from a drive report
// and a tape count, an errno chosen for each tape status, and a device address admitted or refused
// by where it resolves. The name tests follow the order a client's name takes: parse_device_name
// splits off the rewind choice, then admit_device resolves the address against a ServerConfig. The
// fixture builds a real directory tree with symbolic links, because admission depends on what the
// file system says and not on the spelling of a path. The masks here are the mt_gstat bits that
// the GMT_ macros of Linux's mtio.h test.
constexpr long kEof = 0x80000000L;
constexpr long kBot = 0x40000000L;
constexpr long kEot = 0x20000000L;
constexpr long kEod = 0x08000000L;
constexpr long kWriteProtected = 0x04000000L;
constexpr long kOnline = 0x01000000L;
constexpr long kDoorOpen = 0x00040000L;

TEST(RmtStatusRecord, CarriesTheDriveReportAndTheCount) {
    // The drive's logical block 12 differs from the counted block 5 on purpose, so the checks
    // below show which of the two reaches the record.
    DriveReport drive{.loaded = true,
                      .no_medium = false,
                      .block_size = 512,
                      .density_code = 0x47,
                      .write_protected = true,
                      .partition = 0,
                      .logical_block = 12};
    TapeCount count{.files = {2, 5},
                    .after_filemark = false,
                    .after_setmark = false,
                    .at_end_of_data = false,
                    .early_warning = true,
                    .residual = 3};
    const struct mtget status = make_mtget(drive, count);
    EXPECT_EQ(status.mt_type, MT_ISSCSI2);
    // Density sits above the block size in one word: with the kernel's shift of 24, 0x47 and 512
    // give 0x47000200.
    EXPECT_EQ(status.mt_dsreg, (0x47L << MT_ST_DENSITY_SHIFT) | 512);
    EXPECT_EQ(status.mt_fileno, 2);
    // File and block number come from the count's {2, 5}; the drive's logical block 12 counts from
    // the start of the partition and is not reported here.
    EXPECT_EQ(status.mt_blkno, 5);
    EXPECT_EQ(status.mt_resid, 3);
    // The early warning becomes the end-of-tape bit. The whole word is compared, 0x25000000, so a
    // stray beginning-of-tape or filemark bit would fail too.
    EXPECT_EQ(status.mt_gstat, kOnline | kWriteProtected | kEot);
}

TEST(RmtStatusRecord, GeneralStatusBits) {
    struct Case {
        const char* what;
        DriveReport drive;
        TapeCount count;
        long gstat;
    };
    // Each row leaves the fields it does not name at their defaults. A missing cartridge sets the
    // door bit without the online bit, while a drive that merely is not loaded sets nothing. In
    // the filemark row the counted block is 0 but the file is 1, so block 0 alone must not be
    // taken for the beginning of the tape.
    const std::vector<Case> cases = {
        {"no cartridge", {.no_medium = true}, {}, kDoorOpen},
        {"not ready", {}, {}, 0},
        {"at the beginning",
         {.loaded = true, .logical_block = 0},
         {.files = {0, 0}},
         kOnline | kBot},
        {"past a filemark",
         {.loaded = true, .logical_block = 4},
         {.files = {1, 0}, .after_filemark = true},
         kOnline | kEof},
        {"at the end of data",
         {.loaded = true, .logical_block = 9},
         {.at_end_of_data = true},
         kOnline | kEod},
        // Without the drive's block position the count says whether this is the beginning.
        {"counted to the beginning", {.loaded = true}, {.files = {0, 0}}, kOnline | kBot},
        {"position unknown", {.loaded = true}, {}, kOnline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(make_mtget(c.drive, c.count).mt_gstat, c.gstat);
    }
    // With no position counted, both numbers are -1, which a client can tell from file 0, block 0
    // at the beginning.
    EXPECT_EQ(make_mtget({}, {}).mt_fileno, -1);
    EXPECT_EQ(make_mtget({}, {}).mt_blkno, -1);
}

TEST(RmtErrors, AreThoseOfATapeDevice) {
    // Several statuses share an errno, so the mapping cannot be reversed: both end-of-tape
    // statuses give ENOSPC, and a filemark or blank tape that arrives here as an error gives EIO.
    // An invalid block length gives ENOMEM, as the Linux tape driver answers a read whose buffer
    // is smaller than the block.
    const std::vector<std::pair<TAPE_STATUS, int>> cases = {
        {TAPE_STATUS_SUCCESS, 0},
        {TAPE_STATUS_DEVICE_DATA_ERROR, EIO},
        {TAPE_STATUS_IO_DEVICE_ERROR, EIO},
        {TAPE_STATUS_EOM_OVERFLOW, ENOSPC},
        {TAPE_STATUS_END_OF_MEDIA, ENOSPC},
        {TAPE_STATUS_MEDIA_WRITE_PROTECTED, EACCES},
        {TAPE_STATUS_NO_MEDIA, ENOMEDIUM},
        {TAPE_STATUS_INVALID_PARAMETER, EINVAL},
        {TAPE_STATUS_INVALID_DEVICE_REQUEST, EINVAL},
        {TAPE_STATUS_NOT_IMPLEMENTED, ENOTTY},
        {TAPE_STATUS_INVALID_BLOCK_LENGTH, ENOMEM},
        {TAPE_STATUS_NO_DATA_DETECTED, EIO},
        {TAPE_STATUS_FILEMARK_DETECTED, EIO},
        {TAPE_STATUS_DEVICE_BUSY, EBUSY},
        {TAPE_STATUS_IO_TIMEOUT, EIO},
        {TAPE_STATUS_DEVICE_NOT_CONNECTED, ENXIO},
    };
    // The status is streamed because the loop has no trace of its own to tell which row failed.
    for (const auto& [status, error] : cases) EXPECT_EQ(errno_for(status), error) << status;
}

TEST(RmtDeviceNames, RewindingAndNonRewindingNames) {
    struct Case {
        std::string_view name;
        // The address keeps its scheme but loses the leading n: "nsim:/t/a.zrt" becomes
        // "sim:/t/a.zrt" with rewind false. A path under /dev stays whole, since there the n
        // belongs to the node's name.
        std::string_view address;
        bool rewind;
    };
    for (const Case& c :
         std::vector<Case>{{"nsim:/t/a.zrt", "sim:/t/a.zrt", false},
                           {"sim:/t/a.zrt", "sim:/t/a.zrt", true},
                           {"nsim:", "sim:", false},
                           {"niscsi://h:3261/iqn.x/1", "iscsi://h:3261/iqn.x/1", false},
                           {"iscsi://h/iqn.x/1", "iscsi://h/iqn.x/1", true},
                           {"nsg:/dev/sg3", "sg:/dev/sg3", false},
                           {"sg:/dev/sg3", "sg:/dev/sg3", true},
                           {"/dev/nst0", "/dev/nst0", true},  // the node decides when admitted
                           {"/dev/st0", "/dev/st0", true}}) {
        SCOPED_TRACE(std::string(c.name));
        const auto parsed = parse_device_name(c.name);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed.value().address, c.address);
        EXPECT_EQ(parsed.value().rewind_on_close, c.rewind);
    }
    // A name needs a known scheme in lower case or a path that starts with /dev/. One n is taken
    // off at most, so "nnsim:x" leaves the unknown "nsim:x", and "../dev/nst0" fails although it
    // might lead to a device.
    for (const std::string_view name : {"/etc/passwd", "nst0", "n", "nnsim:x", "file:/x", "tape0",
                                        "ISCSI://u%p@h/x/1", "../dev/nst0"}) {
        SCOPED_TRACE(std::string(name));
        const auto parsed = parse_device_name(name);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().error, ENXIO);
        // The iSCSI name carries a user and a password as user%password, and the message must not
        // repeat them to the client or a log. The other names hold no "%p" and pass this check
        // trivially.
        EXPECT_EQ(parsed.error().message.find("%p"), std::string::npos);
    }
}

// Lays out a tree with one allowed directory, one default cartridge outside it and one image that
// must stay out of reach, plus links that lead from the first to the last.
class RmtAllowedPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "zrt-rmt-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Admitted addresses come back with links resolved. If the temporary directory is itself
        // reached through a link, expectations built from an unresolved root would not match.
        root_ = std::filesystem::canonical(pattern);
        for (const char* directory : {"tapes", "tapes/sub", "home", "other"}) {
            std::filesystem::create_directories(root_ / directory);
        }
        for (const char* image :
             {"tapes/a.zrt", "tapes/sub/b.zrt", "home/default.zrt", "other/secret.zrt"}) {
            // The temporary stream closes at the end of the statement, so the image is complete
            // before a test looks at it.
            std::ofstream(root_ / image) << "image";
        }
        // Two ways out of the allowed directory: a link to the file itself, and below it a link to
        // its directory, which only shows when every component of a path is resolved.
        std::filesystem::create_symlink(root_ / "other/secret.zrt", root_ / "tapes/link.zrt");
        std::filesystem::create_symlink(root_ / "other", root_ / "tapes/escape");
        // The default cartridge lies in a directory that is not allowed, so it is admitted as that
        // one file and gives no access to its neighbours.
        config_.default_cartridge = root_ / "home/default.zrt";
        // Written with a trailing separator, as a configuration may write it.
        config_.allowed_directories = {root_ / "tapes/"};
    }
    // remove_all deletes the links themselves and does not follow them.
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Skips parse_device_name, so addresses are given here as the parser leaves them, without the
    // leading n.
    Result<AdmittedDevice, BadRequest> admit(const std::string& address) const {
        return admit_device(DeviceName{address, false}, config_);
    }

    std::filesystem::path root_;
    ServerConfig config_;
};

TEST_F(RmtAllowedPlaces, ServesTheDefaultCartridgeAndTheAllowedDirectories) {
    const std::string r = root_.string();
    // A bare "sim:" stands for the default cartridge. The path through "sub/../sub" is served in
    // its resolved form, and the iSCSI address passes unchanged because the directories govern
    // local paths only.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sim:", "sim:" + r + "/home/default.zrt"},
        {"sim:" + r + "/home/default.zrt", "sim:" + r + "/home/default.zrt"},
        {"sim:" + r + "/tapes/a.zrt", "sim:" + r + "/tapes/a.zrt"},
        {"sim:" + r + "/tapes/sub/../sub/b.zrt", "sim:" + r + "/tapes/sub/b.zrt"},
        {"iscsi://h/iqn.x/1", "iscsi://h/iqn.x/1"},
    };
    for (const auto& [asked, served] : cases) {
        SCOPED_TRACE(asked);
        const auto admitted = admit(asked);
        ASSERT_TRUE(admitted) << admitted.error().message;
        EXPECT_EQ(admitted.value().name.address, served);
    }
}

TEST_F(RmtAllowedPlaces, RefusesWhatResolvesOutsideThem) {
    const std::string r = root_.string();
    // The place is judged before existence: tapesX/a.zrt and home/other.zrt do not exist, yet they
    // give EACCES, and only a missing file inside an allowed directory gives ENOENT.
    const std::vector<std::pair<std::string, int>> cases = {
        {"sim:" + r + "/other/secret.zrt", EACCES},
        {"sim:" + r + "/tapes/../other/secret.zrt", EACCES},
        {"sim:" + r + "/tapes/link.zrt", EACCES},           // a link out of the directory
        {"sim:" + r + "/tapes/escape/secret.zrt", EACCES},  // a directory link out of it
        {"sim:" + r + "/tapesX/a.zrt", EACCES},
        {"sim:" + r + "/home/other.zrt", EACCES},     // beside the default cartridge
        {"sim:" + r + "/tapes/missing.zrt", ENOENT},  // nothing is made
        {"sim:" + r + "/tapes/sub", EINVAL},          // not an image
        {"sim:/etc/passwd", EACCES},
    };
    for (const auto& [asked, error] : cases) {
        SCOPED_TRACE(asked);
        const auto admitted = admit(asked);
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().error, error) << admitted.error().message;
    }
    // A sibling whose name starts like an allowed directory is not inside it.
    std::filesystem::create_directories(root_ / "tapes2");
    std::ofstream(root_ / "tapes2/c.zrt") << "image";
    // Unlike tapesX above, this image exists, so the refusal comes from the place. Comparing
    // strings would accept it, because "tapes2" begins with "tapes".
    EXPECT_FALSE(admit("sim:" + r + "/tapes2/c.zrt"));
}

TEST(RmtLocalDrives, AreServedByTheirNodesUnderDev) {
    // A node of the kernel's tape driver rewinds, or not, by its name; /dev/null is admitted
    // here and refused by the device layer, which opens SCSI tape and generic nodes only.
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("zrt-rmt-node-" + std::to_string(::getpid()));
    std::filesystem::create_symlink("/dev/null", link);
    // The link lies outside /dev but resolves to a node in it, so the target decides and the
    // served address names the target.
    const std::vector<std::pair<std::string, std::string>> admitted = {
        {"/dev/null", "/dev/null"},
        {"sg:/dev/null", "sg:/dev/null"},
        {"sg:" + link.string(), "sg:/dev/null"},
    };
    for (const auto& [asked, served] : admitted) {
        SCOPED_TRACE(asked);
        const auto parsed = parse_device_name(asked);
        ASSERT_TRUE(parsed);
        // An empty configuration suffices: nodes under /dev need no allowed directory.
        const auto result = admit_device(parsed.value(), ServerConfig{});
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result.value().name.address, served);
    }
    // Deletes the link, not /dev/null.
    std::filesystem::remove(link);
    // The parser takes all four names, so the errors come from admission. "/dev/../etc/passwd" has
    // the right beginning but resolves to /etc/passwd.
    for (const auto& [asked, error] :
         std::vector<std::pair<std::string, int>>{{"sg:/etc/passwd", EACCES},
                                                  {"sg:relative", ENOENT},
                                                  {"/dev/../etc/passwd", EACCES},
                                                  {"/dev/no-such-node", ENOENT}}) {
        SCOPED_TRACE(asked);
        const auto parsed = parse_device_name(asked);
        ASSERT_TRUE(parsed);
        const auto result = admit_device(parsed.value(), ServerConfig{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error, error) << result.error().message;
    }
}

TEST(RmtConfiguration, ReadsAllowLines) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zrt-rmt-conf-" + std::to_string(::getpid()));
    // Comment and blank lines are skipped, a tab may follow the keyword, and blanks around a line
    // are dropped, but the blank inside "/mnt/x y" belongs to the path.
    std::ofstream(file) << "# tapes\n\nallow /srv/tapes\n  allow\t/mnt/x y  \n";
    Result<std::vector<std::filesystem::path>> listed = read_allowed_directories(file);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, (std::vector<std::filesystem::path>{"/srv/tapes", "/mnt/x y"}));
    // A relative path, an unknown keyword, a missing path, and a word that merely begins with
    // "allow".
    for (const char* bad : {"allow relative/dir\n", "permit /x\n", "allow\n", "allowed /x\n"}) {
        std::ofstream(file, std::ios::trunc) << bad;
        Result<std::vector<std::filesystem::path>> refused = read_allowed_directories(file);
        EXPECT_FALSE(refused) << bad;
        if (!refused) {
            // The message gives the line number between colons. Each bad text replaces the file's
            // contents, so its line is 1.
            EXPECT_NE(refused.error().message.find(":1:"), std::string::npos);
        }
    }
    std::filesystem::remove(file);
    // A file that does not exist means no allowed directories and is not an error.
    Result<std::vector<std::filesystem::path>> none = read_allowed_directories(file);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zrt::rmt
