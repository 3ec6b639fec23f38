// GNU tar and mt-gnu through zrt-rmt to a drive behind iSCSI: tgt's virtual tape, which reports
// neither its block mode nor its position, so the server is told the mode (--block-size 0) and
// the tape is positioned once before the first write.
#include <string>

#include <gtest/gtest.h>

#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "tests/rmt/client_fixture.h"

namespace zrt::rmt::test {
namespace {

using iscsi::testing::kTapeLun;
using iscsi::testing::SharedPeerTest;

class RmtOverIscsi : public SharedPeerTest<RmtOverIscsi> {
protected:
    Ran client(const std::string& command) const {
        return scratch_.shell("RMT_SERVER_ARGS=\"--allow $HOME --block-size 0\" " + command);
    }
    Scratch scratch_;
};

TEST_F(RmtOverIscsi, TarWritesThreeTapeFilesAndReadsTheSecondBack) {
    const std::string tape = "localhost:n" + peer().address(kTapeLun);
    const Ran rewound = client("mt-gnu --rsh-command=\"$RSH\" -f " + tape + " rewind");
    ASSERT_EQ(rewound.exit_code, 0) << rewound.err;
    for (int i = 1; i <= 3; ++i) {
        scratch_.write_file(scratch_.dir() / ("in" + std::to_string(i)) / "data",
                            pattern_bytes(60'000 * static_cast<std::size_t>(i), 40u + i));
        const Ran written = client("tar --rsh-command=\"$RSH\" -c -C in" + std::to_string(i) +
                                   " -f " + tape + " data");
        ASSERT_EQ(written.exit_code, 0) << written.err;
    }
    for (const char* command : {"rewind", "fsf 1"}) {
        const Ran moved = client("mt-gnu --rsh-command=\"$RSH\" -f " + tape + " " + command);
        ASSERT_EQ(moved.exit_code, 0) << command << ": " << moved.err;
    }
    std::filesystem::create_directories(scratch_.dir() / "out");
    const Ran read = client("tar --rsh-command=\"$RSH\" -x -C out -f " + tape);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out/data"),
              scratch_.read_file(scratch_.dir() / "in2/data"));
}

}  // namespace
}  // namespace zrt::rmt::test
