// Holding a drive for one process: the host lock (a lock file, or a file held where it is), and the target's own
// reservation (RESERVE(6) at open, RELEASE(6) at close) over a scripted target.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "classhost/sense.h"
#include "classhost/tape_device.h"
#include "devices/reservation.h"
#include "hostlock/host_lock.h"
#include "tests/classhost/scripted_transport.h"

namespace classhost_test {
namespace {

using zrt::DataDirection;
using zrt::HostLock;

constexpr const char* kReserve = "16 00 00 00 00 00";
constexpr const char* kRelease = "17 00 00 00 00 00";
constexpr const char* kTestUnitReady = "00 00 00 00 00 00";

Exchange reserve_answered(std::uint8_t status) {
    Exchange exchange = expect(kReserve);
    exchange.timeout = zrt::devices::kReservationTimeoutSeconds;
    exchange.outcome.scsi_status = status;
    return exchange;
}

Exchange reserve_checked(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
    Exchange exchange = reserve_answered(0);
    answer_check_condition(exchange, fixed_sense(key, asc, ascq));
    return exchange;
}

Exchange release() {
    Exchange exchange = expect(kRelease);
    exchange.timeout = zrt::devices::kReservationTimeoutSeconds;
    return exchange;
}

Exchange test_unit_ready() { return expect(kTestUnitReady); }

std::string command_names(const std::vector<Received>& received) {
    std::string names;
    for (const Received& command : received) names += hex(std::span(command.cdb).first(1)) + " ";
    return names;
}

class Reservation : public ::testing::Test {
protected:
    zrt::Result<std::unique_ptr<zrt::Transport>> open() {
        return zrt::devices::reserve_drive(std::make_unique<ScriptedTransport>(script_), HostLock{},
                                           "the drive");
    }

    zrt::ScsiOutcome send(zrt::Transport& transport, const std::string& cdb_hex,
                          std::vector<std::uint8_t>& sense) {
        const Bytes cdb = bytes(cdb_hex);
        sense.assign(64, 0);
        return transport.execute({cdb, DataDirection::None, {}, 360}, sense);
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// The session's first command meets the power-on unit attention; the host must still see it,
// once, on its own first command, which is not sent. INQUIRY passes it, as at a target.
TEST_F(Reservation, UnitAttentionMetByReserveReachesTheHostsFirstCommand) {
    script_->push(reserve_checked(zrt::kSenseKeyUnitAttention, zrt::kAscPowerOnOrReset));
    script_->push(reserve_answered(zrt::kScsiStatusGood));
    script_->push(inquiry_exchange("KAVRO   ", "ZRT-2400        "));
    script_->push(test_unit_ready());
    script_->push(release());
    {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error().message;
        auto device = zrt::TapeDevice::attach(std::move(opened.value()));
        ASSERT_TRUE(device) << device.error().message;
        EXPECT_EQ((*device)->get_status(), TAPE_STATUS_BUS_RESET);
        EXPECT_EQ((*device)->get_status(), TAPE_STATUS_SUCCESS);
    }
    EXPECT_TRUE(script_->done());
    EXPECT_EQ(command_names(script_->received()), "16 16 12 00 17 ");
}

struct RefusalCase {
    const char* name;
    Exchange answer;
    const char* said;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ReservationRefused : public Reservation, public ::testing::WithParamInterface<RefusalCase> {};

// Another initiator's reservation, silence and an unexpected answer each keep the drive
// from being opened; nothing else is sent, and nothing is released that was not held.
TEST_P(ReservationRefused, OpenFailsSayingWhy) {
    script_->push(GetParam().answer);
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(GetParam().said), std::string::npos)
        << opened.error().message;
    EXPECT_TRUE(script_->done());
    EXPECT_EQ(script_->received().size(), 1u);
}

Exchange timed_out() {
    Exchange exchange = reserve_answered(0);
    exchange.outcome.transport = zrt::TransportResult::Timeout;
    return exchange;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReservationRefused,
    ::testing::Values(RefusalCase{"HeldByAnother",
                                  reserve_answered(zrt::kScsiStatusReservationConflict),
                                  "the drive is reserved by another initiator"},
                      RefusalCase{"NoAnswer", timed_out(), "did not answer RESERVE(6) within 30 s"},
                      RefusalCase{"HardwareError",
                                  reserve_checked(zrt::kSenseKeyHardwareError, 0x44),
                                  "refused RESERVE(6) (sense key 04h, 44h/00h)"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A target without reservations (ILLEGAL REQUEST, as tgt's tape answers) is used under the
// host lock alone: commands go through as they are, and no RELEASE(6) follows.
TEST_F(Reservation, TargetWithoutReservationsIsUsedAsItIs) {
    script_->push(reserve_checked(zrt::kSenseKeyIllegalRequest, 0x20));
    script_->push(test_unit_ready());
    script_->push(test_unit_ready());
    {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error().message;
        std::vector<std::uint8_t> sense;
        EXPECT_EQ(send(**opened, kTestUnitReady, sense).scsi_status, zrt::kScsiStatusGood);
        EXPECT_EQ(send(**opened, kTestUnitReady, sense).scsi_status, zrt::kScsiStatusGood);
    }
    EXPECT_TRUE(script_->done());
}

// A reset drops the reservation: the unit attention reaches the host, the reservation is taken
// again before the next command, and when another initiator got it first that command fails
// with RESERVATION CONFLICT, unsent, which the host reports as a failure.
TEST_F(Reservation, ReservationLostToAResetIsTakenAgainOrTheNextCommandFails) {
    script_->push(reserve_answered(zrt::kScsiStatusGood));
    Exchange reset = test_unit_ready();
    answer_check_condition(reset,
                           fixed_sense(zrt::kSenseKeyUnitAttention, zrt::kAscPowerOnOrReset, 0x02));
    script_->push(reset);
    script_->push(reserve_answered(zrt::kScsiStatusGood));
    script_->push(test_unit_ready());
    Exchange preempted = test_unit_ready();
    answer_check_condition(preempted,
                           fixed_sense(zrt::kSenseKeyUnitAttention, zrt::kAscReservationsChanged,
                                       zrt::kAscqReservationsPreempted));
    script_->push(preempted);
    script_->push(reserve_answered(zrt::kScsiStatusReservationConflict));
    {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error().message;
        std::vector<std::uint8_t> sense;
        EXPECT_EQ(send(**opened, kTestUnitReady, sense).scsi_status,
                  zrt::kScsiStatusCheckCondition);
        EXPECT_EQ(send(**opened, kTestUnitReady, sense).scsi_status, zrt::kScsiStatusGood);
        EXPECT_EQ(send(**opened, kTestUnitReady, sense).scsi_status,
                  zrt::kScsiStatusCheckCondition);
        const zrt::ScsiOutcome conflict = send(**opened, kTestUnitReady, sense);
        EXPECT_EQ(conflict.scsi_status, zrt::kScsiStatusReservationConflict);
        EXPECT_EQ(zrt::status_from_outcome(conflict, sense), TAPE_STATUS_DEVICE_BUSY);
    }
    EXPECT_TRUE(script_->done());
    // The last TEST UNIT READY never reached the target, and nothing held is left to release.
    EXPECT_EQ(command_names(script_->received()), "16 00 16 00 00 16 ");
}

class HostLockTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(directory_); }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    static mode_t mode_of(const std::filesystem::path& file) {
        struct stat info {};
        EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    }

    const std::filesystem::path directory_ =
        std::filesystem::temp_directory_path() / ("zrt-host-lock-" + std::to_string(::getpid()));
    const std::filesystem::path file_ = directory_ / "drive.lock";
};

// Two holders of one lock file, even in one process, exclude each other; the one refused
// learns which process holds it. The file is gone once the lock is released.
TEST_F(HostLockTest, SecondHolderIsRefusedNamingTheFirst) {
    {
        auto first = HostLock::take(file_, "the drive");
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(mode_of(file_), 0644) << "other users must be able to take the same lock";
        auto second = HostLock::take(file_, "the drive");
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message.find("the drive is in use by process " +
                                              std::to_string(::getpid()) + " ("),
                  std::string::npos)
            << second.error().message;
        EXPECT_NE(second.error().message.find(file_.string()), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(file_)) << "the released lock left its file";
    EXPECT_TRUE(HostLock::take(file_, "the drive")) << "the lock outlived its holder";
}

// What another user (or a killed run) may have left at the lock's name. A stale lock file of
// one name is taken as it is and removed at release; anything else is refused, and nothing is
// changed: not a mode, not a link's target.
TEST_F(HostLockTest, WhatIsFoundAtTheNameIsNeverChanged) {
    const std::filesystem::path victim = directory_ / "victim";
    struct Case {
        const char* what;
        void (*plant)(const std::filesystem::path& at, const std::filesystem::path& victim);
        bool taken;
    };
    const Case cases[] = {
        {"a stale lock file of mode 0600",
         [](const std::filesystem::path& at, const std::filesystem::path&) {
             std::ofstream(at).put('x');
             std::filesystem::permissions(at, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
         },
         true},
        {"a hard link to a file of mode 0600",
         [](const std::filesystem::path& at, const std::filesystem::path& target) {
             std::filesystem::create_hard_link(target, at);
         },
         false},
        {"a symbolic link to a file of mode 0600",
         [](const std::filesystem::path& at, const std::filesystem::path& target) {
             std::filesystem::create_symlink(target, at);
         },
         false},
        {"a FIFO",
         [](const std::filesystem::path& at, const std::filesystem::path&) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         },
         false},
        {"a directory",
         [](const std::filesystem::path& at, const std::filesystem::path&) {
             std::filesystem::create_directory(at);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(victim) << "secret";
        std::filesystem::permissions(victim, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
        c.plant(file_, victim);
        const mode_t planted = mode_of(file_);
        {
            auto lock = HostLock::take(file_, "the drive");
            EXPECT_EQ(static_cast<bool>(lock), c.taken) << (lock ? "" : lock.error().message);
            if (!lock) {
                EXPECT_NE(lock.error().message.find(file_.string()), std::string::npos);
            }
            EXPECT_EQ(mode_of(file_), planted);
            EXPECT_EQ(mode_of(victim), 0600);
        }
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file_)), !c.taken)
            << "only a lock file of this user's with one name is removed";
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
        std::filesystem::remove_all(file_);
        std::filesystem::remove(victim);
    }
}

// Holders that release (and so remove the file) while others open it: one that locks a file
// already removed must not count it as held. Threads take and release in turn, counting how
// many hold at once.
TEST_F(HostLockTest, ALockFileRemovedWhileBeingTakenIsNotHeld) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> holding{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    const auto run = [&] {
        for (int round = 0; round < kRounds; ++round) {
            auto lock = HostLock::take(file_, "the drive");
            if (!lock) continue;
            ++taken;
            if (holding.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            holding.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0) << "of " << taken.load() << " takes";
    EXPECT_GT(taken.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

// An existing file that stands for the thing locked (a drive's node): locked where it is,
// never made, changed or removed.
TEST_F(HostLockTest, AHeldFileIsLockedWhereItIs) {
    EXPECT_FALSE(HostLock::hold(file_, "the drive"));
    EXPECT_FALSE(std::filesystem::exists(file_)) << "a held file is never made";
    std::ofstream(file_).put('x');
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
    {
        auto first = HostLock::hold(file_, "the drive");
        ASSERT_TRUE(first) << first.error().message;
        auto second = HostLock::hold(file_, "the drive");
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message.find("the drive is in use by process " +
                                              std::to_string(::getpid()) + " ("),
                  std::string::npos)
            << second.error().message;
        EXPECT_EQ(
            zrt::flock_holder(file_).value_or("none").find("process " + std::to_string(::getpid())),
            0U)
            << "the holder of a file is named by its path too";
    }
    EXPECT_EQ(mode_of(file_), 0600);
    EXPECT_TRUE(HostLock::hold(file_, "the drive")) << "the lock outlived its holder";
}

}  // namespace
}  // namespace classhost_test
