// What a device path names. The character device of these tests is /dev/null (1:3); a sysfs
// tree made by each test says which driver owns it, as the kernel's sysfs would.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sg/device_node.h"

namespace zrt::sg {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCharacterDevice = "/dev/null";
// Must be the major and minor number of the device above: the fake sysfs files its link under this
// name, and a lookup by the node's own numbers has to find it.
constexpr const char* kNumbers = "1:3";

class DeviceNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs in parallel apart. Tests of one process share the path,
        // so any tree left there is removed before a new one is built.
        root_ = fs::path(::testing::TempDir()) / ("sg_node_test_" + std::to_string(getpid()));
        fs::remove_all(root_);
        sysfs_ = root_ / "sys";
        fs::create_directories(sysfs_ / "dev" / "char");
    }
    void TearDown() override { fs::remove_all(root_); }

    // sysfs says the character device belongs to `device_class` under `name`, on the SCSI
    // device 0:0:0:1 (whose generic node is `generic` when given).
    void own_device(const std::string& device_class, const std::string& name,
                    const std::optional<std::string>& generic = std::nullopt) {
        const fs::path scsi_device = sysfs_ / "devices" / "host0" / "0:0:0:1";
        fs::create_directories(scsi_device / device_class / name);
        // The link is relative to dev/char, as in ../../devices/host0/0:0:0:1/scsi_tape/nst0.
        // Creating it throws when the name exists, so this can be called once per tree.
        fs::create_symlink(fs::relative(scsi_device / device_class / name, sysfs_ / "dev" / "char"),
                           sysfs_ / "dev" / "char" / kNumbers);
        if (generic) fs::create_directories(scsi_device / "scsi_generic" / *generic);
        // Leads from the node back to its SCSI device, where a tape's scsi_generic directory lies
        // beside its scsi_tape one. That makes the tree a loop, but remove_all deletes links
        // without following them.
        fs::create_directory_symlink(scsi_device, scsi_device / device_class / name / "device");
        fs::create_directories(sysfs_ / "class" / device_class);
        fs::create_directory_symlink(scsi_device / device_class / name,
                                     sysfs_ / "class" / device_class / name);
    }

    fs::path root_;
    fs::path sysfs_;
};

TEST_F(DeviceNodeTest, NodesOfTheGenericAndTapeDriversAreTakenWithTheirKind) {
    struct Case {
        std::string device_class;
        std::string name;
        NodeKind kind;
    };
    for (const Case& c : {Case{"scsi_generic", "sg1", NodeKind::Generic},
                          Case{"scsi_tape", "nst0", NodeKind::TapeNoRewind},
                          Case{"scsi_tape", "nst0l", NodeKind::TapeNoRewind},
                          Case{"scsi_tape", "st0", NodeKind::Tape}}) {
        // The link for 1:3 can be made only once, so each case starts from an empty tree.
        TearDown();
        SetUp();
        own_device(c.device_class, c.name);
        // The path is the same for all four cases, so the kind and kernel name can come only from
        // the fake tree; the path is expected back as it was given.
        const Result<DeviceNode> node = identify_node(kCharacterDevice, sysfs_);
        ASSERT_TRUE(node) << node.error().message;
        EXPECT_EQ(node->kind, c.kind) << c.name;
        EXPECT_EQ(node->kernel_name, c.name);
        EXPECT_EQ(node->path, kCharacterDevice);
    }
}

// Whatever the path is instead of a SCSI node, the message names it.
TEST_F(DeviceNodeTest, APathThatIsNoScsiNodeIsRefusedSayingWhatItIs) {
    const fs::path file = root_ / "backup.tar";
    std::ofstream(file) << "data";
    const fs::path pipe = root_ / "pipe";
    // Nothing opens the other end of this pipe, so a plain blocking open of it inside
    // identify_node would hang the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    own_device("mem", "null");
    struct Case {
        fs::path path;
        std::string said;
    };
    for (const Case& c :
         {Case{root_ / "nst9", "No such file or directory"}, Case{file, "is a regular file"},
          Case{root_, "is a directory"}, Case{pipe, "is a named pipe"},
          Case{kCharacterDevice, "is a character device (1:3, mem null)"}}) {
        const Result<DeviceNode> node = identify_node(c.path, sysfs_);
        ASSERT_FALSE(node) << c.path;
        EXPECT_THAT(node.error().message, HasSubstr(c.path.string())) << c.path;
        EXPECT_THAT(node.error().message, HasSubstr(c.said));
        // A missing path has no type to report, so the hint about which devices are accepted is
        // not expected for it.
        if (c.said != "No such file or directory") {
            EXPECT_THAT(node.error().message,
                        HasSubstr("not a SCSI generic (/dev/sgN) or tape (/dev/nstN) device"));
        }
    }
}

// Without sysfs the kernel's fixed majors decide; 1:3 is neither.
TEST_F(DeviceNodeTest, WithoutSysfsADeviceOfAnotherMajorIsRefused) {
    const Result<DeviceNode> node = identify_node(kCharacterDevice, root_ / "no-sysfs");
    ASSERT_FALSE(node);
    // The closing bracket right after 1:3 matters: with no sysfs there is no class and name to
    // add, as in "1:3, mem null".
    EXPECT_THAT(node.error().message, HasSubstr("is a character device (1:3)"));
}

TEST_F(DeviceNodeTest, ATapeNodeNamesItsDrivesGenericNode) {
    own_device("scsi_tape", "nst0", "sg1");
    const Result<DeviceNode> node = identify_node(kCharacterDevice, sysfs_);
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(generic_node_of(*node, sysfs_), "/dev/sg1");
    // st5 has no entry in the tree, so there is nothing to follow; sg1 in the next check is
    // already a generic node.
    EXPECT_EQ(generic_node_of(DeviceNode{"/dev/st5", NodeKind::Tape, "st5"}, sysfs_), std::nullopt);
    EXPECT_EQ(generic_node_of(DeviceNode{"/dev/sg1", NodeKind::Generic, "sg1"}, sysfs_),
              std::nullopt);
}

TEST(TapeDriverWarning, SaysWhatTheTapeDriverDoesAndWhatToUseInstead) {
    const std::string common = "the kernel's own tape driver, which also acts on the drive";
    const std::string rewinds = "rewinds the tape when the device is closed";

    const auto rewinding = tape_driver_warning({"/dev/st0", NodeKind::Tape, "st0"}, "/dev/sg1");
    ASSERT_TRUE(rewinding);
    EXPECT_THAT(*rewinding, HasSubstr("/dev/st0 is a node of " + common));
    EXPECT_THAT(*rewinding, HasSubstr(rewinds));
    EXPECT_THAT(*rewinding, HasSubstr("prefer the drive's SCSI generic device, /dev/sg1"));

    // With no generic node known, the advice falls back to naming the lsscsi command, and the
    // no-rewind node must not be said to rewind.
    const auto unknown =
        tape_driver_warning({"/dev/nst0", NodeKind::TapeNoRewind, "nst0"}, std::nullopt);
    ASSERT_TRUE(unknown);
    EXPECT_THAT(*unknown, HasSubstr(common));
    EXPECT_THAT(*unknown, Not(HasSubstr(rewinds)));
    EXPECT_THAT(*unknown, HasSubstr("/dev/sgN (lsscsi -g names it)"));

    EXPECT_EQ(tape_driver_warning({"/dev/sg1", NodeKind::Generic, "sg1"}, std::nullopt),
              std::nullopt);
}

}  // namespace
}  // namespace zrt::sg
