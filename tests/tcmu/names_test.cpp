// What zrt-target takes from its command line into configfs paths and attributes, and the
// record of its configfs changes that undoes them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tcmu/configfs.h"
#include "tcmu/names.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::tcmu {
namespace {

// Runs tables of good and bad text through the name and portal checks, then drives ConfigfsChanges
// against a scratch directory instead of configfs. Accepted text ends up in paths, so separators,
// dots and spaces are tried along with malformed numbers. The ConfigfsChanges tests work in an
// inner scope: its end destroys the object, which undoes the changes, and the directory and the
// collected complaints are checked after that.
TEST(Names, BackstoreNamesCannotNameAnotherPath) {
    for (const char* good : {"t1", "tape-1.a_b", "A"})
        EXPECT_TRUE(check_backstore_name(good)) << good;
    // The last name has 33 characters, 26 letters and 7 digits, so its length is what refuses it.
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a,b", "a\nb", "a b",
                            "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(check_backstore_name(bad)) << bad;
    }
    EXPECT_EQ(backstore_name_of("/srv/tapes/t1.zrt"), "t1");
    EXPECT_EQ(backstore_name_of("/srv/my tape,2.zrt"), "my_tape_2");
    // The file name is nothing but ".zrt", and a leading dot is refused above, so a "z" goes in
    // front.
    EXPECT_EQ(backstore_name_of("/srv/.zrt"), "z.zrt");
    EXPECT_TRUE(check_backstore_name(backstore_name_of("/x/" + std::string(80, 'n') + ".zrt")));
}

TEST(Names, IscsiNamesFollowTheirForms) {
    for (const char* good :
         {"iqn.2026-12.org.example:tape1", "iqn.2026-12.test", "eui.0123456789abcdef",
          "naa.6001405abcdef012", "naa.6001405abcdef0126001405abcdef012"}) {
        EXPECT_TRUE(check_iscsi_name(good)) << good;
    }
    // Each entry breaks one form: no name after the date, capitals, a slash, a date with misplaced
    // or non-digit characters, too few hex digits, or a "g" among 16 of them.
    for (const char* bad :
         {"", "iqn.", "iqn.2026-12", "IQN.2026-12.org.example", "iqn.2026-12.org.Example",
          "iqn.2026-12.org/../x", "iqn.2026-12.a b", "iqn.26-12-1.example", "iqn.20a6-12.example",
          "iqn.2026-1x.example", "eui.0123", "naa.0123456789abcdeg", "tape"}) {
        EXPECT_FALSE(check_iscsi_name(bad)) << bad;
    }
    // The prefix has 12 characters, so this makes 232, over the 223 that iSCSI allows.
    EXPECT_FALSE(check_iscsi_name("iqn.2026-12." + std::string(220, 'a')));
}

TEST(Names, PortalsAreNumericAddressesWithAPort) {
    struct Case {
        const char* text;
        bool good;
        const char* configfs_name;
    };
    // Ports are tried on both sides of the range: 65535 passes, 0 and 65536 do not. An IPv6
    // address needs its brackets, since "::1:3260" does not show where the port begins.
    const Case cases[] = {
        {"127.0.0.1:3260", true, "127.0.0.1:3260"},
        {"[::1]:3261", true, "[::1]:3261"},
        {"[fe80::1]:65535", true, "[fe80::1]:65535"},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:0", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:+80", false, ""},
        {"127.0.0.1:80x", false, ""},
        {"localhost:3260", false, ""},
        {"::1:3260", false, ""},
        {"[::1]3260", false, ""},
        {"1.2.3.4/../x:3260", false, ""},
    };
    for (const Case& c : cases) {
        const auto portal = parse_portal(c.text);
        EXPECT_EQ(portal.has_value(), c.good) << c.text;
        if (portal && c.good) {
            EXPECT_EQ(portal->configfs_name(), c.configfs_name);
        }
    }
}

TEST(ConfigfsChanges, UndoesWhatItMadeInReverseAndLeavesWhatWasThere) {
    sim::test::ScratchDirectory directory;
    const auto root = directory.path();
    std::filesystem::create_directory(root / "there");
    std::ofstream(root / "attribute") << "0";
    // Declared outside the scope below because the callback still refers to it while the
    // destructor undoes the changes.
    std::vector<std::string> complaints;
    {
        ConfigfsChanges changes([&](const std::string& message) { complaints.push_back(message); });
        // With true an existing directory is accepted, but it does not count as made here, so it
        // must survive the undo.
        ASSERT_TRUE(changes.make_directory(root / "there", true));
        EXPECT_FALSE(changes.make_directory(root / "there")) << "an existing entry is not taken";
        ASSERT_TRUE(changes.make_directory(root / "there" / "made"));
        ASSERT_TRUE(changes.make_directory(root / "there" / "made" / "lun_0"));
        ASSERT_TRUE(changes.link(root / "there", root / "there" / "made" / "lun_0" / "link"));
        ASSERT_TRUE(changes.write(root / "attribute", "1", "0"));
        EXPECT_FALSE(changes.write(root / "missing", "1")) << "attributes are never created";
        std::ifstream in(root / "attribute");
        std::string value;
        in >> value;
        EXPECT_EQ(value, "1");
    }
    EXPECT_TRUE(complaints.empty());
    EXPECT_TRUE(std::filesystem::exists(root / "there"));
    EXPECT_FALSE(std::filesystem::exists(root / "there" / "made"));
    std::ifstream in(root / "attribute");
    std::string value;
    in >> value;
    EXPECT_EQ(value, "0");
}

// Someone else's entry inside what it made: the directory cannot go. That is a failure to say for
// a directory of its own, and expected of a shared one (an HBA, a fabric) that another uses.
TEST(ConfigfsChanges, SaysWhatItCouldNotUndoUnlessOthersShareIt) {
    sim::test::ScratchDirectory directory;
    std::vector<std::string> complaints;
    {
        ConfigfsChanges changes([&](const std::string& message) { complaints.push_back(message); });
        ASSERT_TRUE(changes.make_directory(directory.path() / "made"));
        ASSERT_TRUE(changes.make_directory(directory.path() / "shared", true));
        // Made behind the back of changes, so neither parent is empty when the undo tries to
        // remove it.
        std::filesystem::create_directory(directory.path() / "made" / "theirs");
        std::filesystem::create_directory(directory.path() / "shared" / "theirs");
    }
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find("made"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "made" / "theirs"));
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "shared" / "theirs"));
}

}  // namespace
}  // namespace zrt::tcmu
