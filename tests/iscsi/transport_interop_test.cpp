// The transport alone against tgt's virtual tape: raw command blocks, raw sense bytes.
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iscsi/iscsi_transport.h"
#include "scsi/cdb.h"
#include "scsi/sense.h"
#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "tests/support/patterns.h"

namespace zrt::iscsi {
namespace {

using testing::kTapeLun;
using testing::Peer;

// Sends raw SCSI command blocks through a Transport opened on an iSCSI peer and checks what comes
// back: transport result, SCSI status, residual, sense bytes and data. Commands go through run(),
// which returns the outcome together with the sense it reported. Order matters within a session:
// the first command collects the unit attention, and each tape read starts where the command
// before it left the tape. Tests that stop, kill or need a login on the peer start one of their
// own; the rest share one.
constexpr std::uint32_t kTimeoutSeconds = 30;

// The sense vector holds just the bytes the outcome reported, so it is empty when sense_length is
// 0. Check the status or length before indexing into it.
struct Reply {
    ScsiOutcome outcome;
    std::vector<std::uint8_t> sense;

    SenseData parsed() const { return parse_sense(sense); }
};

// The caller owns the data buffer: a read fills it in place, so tests inspect it after the call.
// Temporary command blocks passed as arguments live until the calling expression ends, which is
// long enough here.
Reply run(Transport& transport, std::span<const std::uint8_t> cdb,
          DataDirection direction = DataDirection::None, std::span<std::uint8_t> data = {},
          std::uint32_t timeout = kTimeoutSeconds) {
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    const ScsiOutcome outcome = transport.execute(
        {.cdb = cdb, .direction = direction, .data = data, .timeout_seconds = timeout}, sense);
    // Trims the fixed array to what arrived: a length of 18 keeps 18 bytes, 0 gives an empty
    // vector. The length must not exceed kMinimumSenseLength.
    return {outcome,
            std::vector<std::uint8_t>(sense.begin(), sense.begin() + outcome.sense_length)};
}

std::uint32_t length(std::size_t bytes) { return static_cast<std::uint32_t>(bytes); }

using zrt::test::pattern_block;

// The tape is shared, so a test that writes rewinds first and relies on no content or position
// left by another test.
class TransportInterop : public testing::SharedPeerTest<TransportInterop> {
protected:
    // A new session, its unit attention already taken.
    std::unique_ptr<Transport> open_ready(std::uint32_t lun = kTapeLun) {
        Result<std::unique_ptr<Transport>> opened = open_transport(peer().address(lun));
        // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
        // with a result. Callers get null on failure and must check for it.
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return nullptr;
        // The reply is dropped on purpose: it carries the unit attention. Without this command the
        // caller's first one, such as a rewind, would get CHECK CONDITION instead of GOOD.
        run(**opened, cdb::test_unit_ready());
        return std::move(opened.value());
    }
};

TEST_F(TransportInterop, UnitAttentionOfANewSessionReachesTheHost) {
    // Opened directly, since open_ready() would consume the very unit attention this test looks
    // for.
    Result<std::unique_ptr<Transport>> opened = open_transport(peer().address(kTapeLun));
    ASSERT_TRUE(opened) << opened.error().message;
    const Reply first = run(**opened, cdb::test_unit_ready());
    ASSERT_EQ(first.outcome.transport, TransportResult::Delivered);
    ASSERT_EQ(first.outcome.scsi_status, kScsiStatusCheckCondition);
    ASSERT_EQ(first.outcome.sense_length, 18u);  // the peer's fixed-format sense
    // In fixed format, bit 7 of byte 0 is the valid flag, so the response code is compared without
    // it.
    EXPECT_EQ(first.sense[0] & kSenseResponseCodeMask, kSenseFixedCurrent);
    EXPECT_EQ(first.parsed().key, kSenseKeyUnitAttention);
    EXPECT_EQ(first.parsed().asc, kAscPowerOnOrReset);

    // A unit attention is reported once; the same command now succeeds and brings no sense.
    const Reply second = run(**opened, cdb::test_unit_ready());
    EXPECT_EQ(second.outcome.scsi_status, kScsiStatusGood);
    EXPECT_EQ(second.outcome.sense_length, 0u);
}

// Writes [block of 200 KiB][filemark][block of 100 bytes] from BOT, then reads it back with
// buffers of other sizes: the data must land in our buffer even when sense comes with it.
TEST_F(TransportInterop, ReadsKeepTheirDataAndRawSenseBits) {
    std::unique_ptr<Transport> tape = open_ready();
    ASSERT_NE(tape, nullptr);
    std::vector<std::uint8_t> big = pattern_block(200 * 1024, 1);
    std::vector<std::uint8_t> small = pattern_block(100, 9);
    ASSERT_EQ(run(*tape, cdb::rewind(false)).outcome.scsi_status, kScsiStatusGood);
    // One WRITE(6) makes one block of the whole vector, 204800 bytes here, which is why a longer
    // READ later reports an incorrect length.
    ASSERT_EQ(run(*tape, cdb::write6(false, length(big.size())), DataDirection::Out, big)
                  .outcome.scsi_status,
              kScsiStatusGood);
    ASSERT_EQ(run(*tape, cdb::write_filemarks6(false, 1)).outcome.scsi_status, kScsiStatusGood);
    ASSERT_EQ(run(*tape, cdb::write6(false, length(small.size())), DataDirection::Out, small)
                  .outcome.scsi_status,
              kScsiStatusGood);
    // From here the reads meet, in order, the big block, the filemark, the small block and the end
    // of the data. Dropping or reordering one changes what the next one finds.
    ASSERT_EQ(run(*tape, cdb::rewind(false)).outcome.scsi_status, kScsiStatusGood);

    // A buffer at least twice the block: the peer sends the block whole (see below).
    std::vector<std::uint8_t> buffer(512 * 1024, 0xee);
    const Reply longer =
        run(*tape, cdb::read6(false, length(buffer.size())), DataDirection::In, buffer);
    ASSERT_EQ(longer.outcome.scsi_status, kScsiStatusCheckCondition);
    // The high half of byte 2 holds the filemark, end-of-medium and incorrect-length bits, the low
    // half the sense key. Comparing the whole half also proves that the other flags are clear.
    EXPECT_EQ(longer.sense[2] & 0xF0, kSenseIncorrectLength);
    EXPECT_TRUE(longer.parsed().information_valid);
    // The information field is the requested length minus the block's: 524288 - 204800 = 319488.
    EXPECT_EQ(longer.parsed().information, static_cast<std::int64_t>(buffer.size() - big.size()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
    // The peer's fault: the residual it reports is the block's size, not what is missing.
    EXPECT_EQ(longer.outcome.residual, big.size());

    // A read that meets a filemark transfers no data and leaves the tape behind the mark, so the
    // information field is the full 1000 requested.
    const Reply filemark = run(*tape, cdb::read6(false, length(1000)), DataDirection::In,
                               std::span(buffer).first(1000));
    ASSERT_EQ(filemark.outcome.scsi_status, kScsiStatusCheckCondition);
    EXPECT_EQ(filemark.sense[2] & 0xF0, kSenseFilemark);
    EXPECT_EQ(filemark.parsed().information, 1000);

    // A buffer of exactly the block's length gives no incorrect-length report: GOOD status and
    // nothing left over.
    std::vector<std::uint8_t> exact(small.size());
    const Reply whole =
        run(*tape, cdb::read6(false, length(exact.size())), DataDirection::In, exact);
    EXPECT_EQ(whole.outcome.scsi_status, kScsiStatusGood);
    EXPECT_EQ(whole.outcome.residual, 0u);
    EXPECT_EQ(exact, small);

    const Reply end = run(*tape, cdb::read6(false, length(1000)), DataDirection::In,
                          std::span(buffer).first(1000));
    ASSERT_EQ(end.outcome.scsi_status, kScsiStatusCheckCondition);
    // The peer's report of end of data: BLANK CHECK with EOM set, ASC 00/00.
    EXPECT_EQ(end.parsed().key, kSenseKeyBlankCheck);
    EXPECT_EQ(end.sense[2] & 0xF0, kSenseEndOfMedium);
    EXPECT_EQ(end.parsed().asc, 0x00);
}

// The peer's fault, kept in view: with ILI it sends the buffer's size minus the block's
// instead of the block, so a block of more than half the buffer arrives cut.
TEST_F(TransportInterop, PeerCutsABlockLongerThanHalfTheBuffer) {
    std::unique_ptr<Transport> tape = open_ready();
    ASSERT_NE(tape, nullptr);
    // More than half of the 65536-byte buffer used below, which is what brings out the cut.
    std::vector<std::uint8_t> block = pattern_block(40000, 5);
    ASSERT_EQ(run(*tape, cdb::rewind(false)).outcome.scsi_status, kScsiStatusGood);
    ASSERT_EQ(run(*tape, cdb::write6(false, length(block.size())), DataDirection::Out, block)
                  .outcome.scsi_status,
              kScsiStatusGood);
    ASSERT_EQ(run(*tape, cdb::rewind(false)).outcome.scsi_status, kScsiStatusGood);

    constexpr std::size_t kBuffer = 64 * 1024;
    // The filler marks the bytes that no data reached, so that the missing tail can be told from
    // the block's pattern.
    std::vector<std::uint8_t> buffer(kBuffer, 0xee);
    const Reply reply = run(*tape, cdb::read6(false, length(kBuffer)), DataDirection::In, buffer);
    ASSERT_EQ(reply.outcome.scsi_status, kScsiStatusCheckCondition);
    EXPECT_EQ(reply.sense[2] & 0xF0, kSenseIncorrectLength);
    EXPECT_EQ(reply.parsed().information, static_cast<std::int64_t>(kBuffer - block.size()));
    EXPECT_EQ(reply.outcome.residual, block.size());
    // 65536 - 40000 = 25536 bytes arrive, although the block has 40000.
    const std::size_t arrived = kBuffer - block.size();
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + arrived, buffer.begin()));
    // The last 14464 bytes of the block must be absent. If the peer ever sends the block whole,
    // this expectation fails and shows that its behaviour changed.
    EXPECT_FALSE(std::equal(block.begin() + arrived, block.end(), buffer.begin() + arrived));
}

TEST_F(TransportInterop, UnknownTargetIsAClearLoginError) {
    const std::string address = peer().address(kTapeLun);
    // Cuts the LUN off at the last slash and lengthens the target name: ".../name/1" becomes
    // ".../name-absent/1". The portal stays the same, so the connection succeeds and the failure
    // falls in the login.
    const std::string wrong = address.substr(0, address.rfind('/')) + "-absent/1";
    const Result<std::unique_ptr<Transport>> opened = open_transport(wrong);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("login"), std::string::npos) << opened.error().message;
}

// A peer of its own: these tests stop or kill it.
class TransportFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = testing::why_peer_unavailable()) GTEST_SKIP() << *why;
        Result<std::unique_ptr<Peer>> started = Peer::start();
        ASSERT_TRUE(started) << started.error().message;
        peer_ = std::move(started.value());
        Result<std::unique_ptr<Transport>> opened = open_transport(peer_->address(kTapeLun));
        ASSERT_TRUE(opened) << opened.error().message;
        tape_ = std::move(opened.value());
        // Takes the unit attention out of the way. Just the delivery is checked, because the
        // status of this first command is expected to be CHECK CONDITION.
        ASSERT_EQ(run(*tape_, cdb::test_unit_ready()).outcome.transport,
                  TransportResult::Delivered);
    }
    void TearDown() override {
        // A stopped process acts on no signal but SIGKILL until it is continued, so a peer left
        // stopped by a failed test is woken before it is shut down. The pointer is null when SetUp
        // skipped or could not start the peer.
        if (peer_) kill(peer_->pid(), SIGCONT);
    }

    // Declared before the transport, and so destroyed after it: the session closes while its peer
    // still exists.
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<Transport> tape_;
};

TEST_F(TransportFaults, DroppedConnectionIsALostDeviceNotAHang) {
    // The kernel closes the dead process's sockets, so the transport sees the connection end
    // instead of waiting for its timeout.
    ASSERT_EQ(kill(peer_->pid(), SIGKILL), 0);
    EXPECT_EQ(run(*tape_, cdb::test_unit_ready()).outcome.transport, TransportResult::DeviceLost);
    // And it stays lost: no silent reconnect that would swallow the next unit attention.
    std::vector<std::uint8_t> buffer(512);
    EXPECT_EQ(
        run(*tape_, cdb::read6(false, length(512)), DataDirection::In, buffer).outcome.transport,
        TransportResult::DeviceLost);
}

TEST_F(TransportFaults, SilentTargetTimesOutWithTheRequestBlocksTimeout) {
    // Stopped, not killed: the connection stays up and nothing answers, so the timeout alone can
    // end the wait.
    ASSERT_EQ(kill(peer_->pid(), SIGSTOP), 0);
    std::vector<std::uint8_t> buffer(512);
    // The last argument replaces the default of 30 seconds with 1.
    const Reply timed_out =
        run(*tape_, cdb::read6(false, length(512)), DataDirection::In, buffer, 1);
    EXPECT_EQ(timed_out.outcome.transport, TransportResult::Timeout);
    // Nothing was acknowledged.
    EXPECT_EQ(timed_out.outcome.residual, buffer.size());

    // The session is given up: once the target answers again, neither its late reply nor a
    // new command passes for the next command's answer.
    ASSERT_EQ(kill(peer_->pid(), SIGCONT), 0);
    std::vector<std::uint8_t> inquiry(36);
    // INQUIRY is answered even while a unit attention is pending, so a live session would deliver
    // it. The residual of all 36 bytes shows that none arrived.
    const Reply reply = run(*tape_, cdb::inquiry(36), DataDirection::In, inquiry);
    EXPECT_EQ(reply.outcome.transport, TransportResult::DeviceLost);
    EXPECT_EQ(reply.outcome.residual, inquiry.size());
}

// Running, and not a zombie that nobody has reaped.
bool running(pid_t pid) {
    // Once the process has been reaped this file does not exist, the loop reads nothing and the
    // result is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return false;
}

// tgtd refuses to delete a target while a session is logged in; stopping must still end it.
TEST(PeerScript, StopEndsTgtdEvenWithASessionLoggedIn) {
    if (const auto why = testing::why_peer_unavailable()) GTEST_SKIP() << *why;
    Result<std::unique_ptr<Peer>> peer = Peer::start();
    ASSERT_TRUE(peer) << peer.error().message;
    // Read now, because the Peer object is gone by the time the process is checked.
    const pid_t pid = (*peer)->pid();
    Result<std::unique_ptr<Transport>> session = open_transport((*peer)->address(kTapeLun));
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(running(pid));
    // Destroys the Peer while the session is still open, which is the case under test.
    peer.value().reset();
    EXPECT_FALSE(running(pid));
    EXPECT_EQ(run(**session, cdb::test_unit_ready()).outcome.transport,
              TransportResult::DeviceLost);
}

TEST(TransportConnect, ClosedPortIsAClearErrorNotAHang) {
    // Port 1 on loopback: nothing listens there.
    const Result<std::unique_ptr<Transport>> opened =
        open_transport("iscsi://127.0.0.1:1/iqn.2026-12.test:tape/1");
    ASSERT_FALSE(opened);
    // The message must name the portal, so that a wrong address can be told from a refused login.
    EXPECT_NE(opened.error().message.find("cannot connect to iSCSI portal 127.0.0.1:1"),
              std::string::npos)
        << opened.error().message;
}

constexpr const char* kChapUser = "zrt-operator";
constexpr const char* kChapPassword = "Wk7-chap-secret-31";

class ChapLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = testing::why_peer_unavailable()) GTEST_SKIP() << *why;
        Result<std::unique_ptr<Peer>> started =
            Peer::start({.chap_username = kChapUser, .chap_password = kChapPassword});
        ASSERT_TRUE(started) << started.error().message;
        peer_ = std::move(started.value());
    }

    // Serves settings by name from the map, with null for a name that is not in it. The returned
    // pointers refer to strings in the by-value parameter, which lives until open_transport has
    // returned.
    Result<std::unique_ptr<Transport>> open_with(std::map<std::string, std::string> variables) {
        return open_transport(peer_->chap_address(0),
                              [&variables](const char* name) -> const char* {
                                  const auto found = variables.find(name);
                                  return found == variables.end() ? nullptr : found->second.c_str();
                              });
    }

    std::unique_ptr<Peer> peer_;
};

TEST_F(ChapLogin, RightCredentialsLogIn) {
    Result<std::unique_ptr<Transport>> opened =
        open_with({{kChapUsernameVariable, kChapUser}, {kChapPasswordVariable, kChapPassword}});
    ASSERT_TRUE(opened) << opened.error().message;
    // Delivery is enough to prove the login; the status of a new session's first command is still
    // the unit attention.
    EXPECT_EQ(run(**opened, cdb::test_unit_ready()).outcome.transport, TransportResult::Delivered);
}

TEST_F(ChapLogin, CredentialsFileOfTheOwnerOnlyLogsIn) {
    const std::filesystem::path file = peer_->directory() / "initiator-credentials";
    {
        // The inner scope closes the stream, so the contents are on file before the login reads
        // them.
        std::ofstream out(file);
        out << "username=" << kChapUser << "\npassword=" << kChapPassword << "\n";
    }
    // Replaces the mode outright, giving 0600 whatever the umask left at creation.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    Result<std::unique_ptr<Transport>> opened =
        open_with({{kCredentialsFileVariable, file.string()}});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(run(**opened, cdb::test_unit_ready()).outcome.transport, TransportResult::Delivered);
}

TEST_F(ChapLogin, WrongOrMissingCredentialsFailWithoutShowingThePassword) {
    const std::string wrong_password = "Wrong-chap-secret-77";
    // Three cases: the right name with a wrong password, an unknown name with the right password,
    // and no settings at all.
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{
             {{kChapUsernameVariable, kChapUser}, {kChapPasswordVariable, wrong_password}},
             {{kChapUsernameVariable, "someone-else"}, {kChapPasswordVariable, kChapPassword}},
             {}}) {
        const Result<std::unique_ptr<Transport>> opened = open_with(variables);
        ASSERT_FALSE(opened);
        const std::string& message = opened.error().message;
        EXPECT_NE(message.find("login"), std::string::npos) << message;
        // Both passwords are searched for in every case, so neither the one offered nor the one
        // the peer expects may appear in the error.
        EXPECT_EQ(message.find(wrong_password), std::string::npos) << message;
        EXPECT_EQ(message.find(kChapPassword), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace zrt::iscsi
