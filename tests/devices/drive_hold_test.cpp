// Holding a drive for one process: the host lock on its lock file, and the target's own
// reservation (RESERVE(6) at open, RELEASE(6) at close) over a scripted target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

class ReservationRefused : public Reservation,
                           public ::testing::WithParamInterface<RefusalCase> {};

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
    ::testing::Values(
        RefusalCase{"HeldByAnother", reserve_answered(zrt::kScsiStatusReservationConflict),
                    "the drive is reserved by another initiator"},
        RefusalCase{"NoAnswer", timed_out(), "did not answer RESERVE(6) within 30 s"},
        RefusalCase{"HardwareError", reserve_checked(zrt::kSenseKeyHardwareError, 0x44),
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
    answer_check_condition(reset, fixed_sense(zrt::kSenseKeyUnitAttention, zrt::kAscPowerOnOrReset, 0x02));
    script_->push(reset);
    script_->push(reserve_answered(zrt::kScsiStatusGood));
    script_->push(test_unit_ready());
    Exchange preempted = test_unit_ready();
    answer_check_condition(preempted, fixed_sense(zrt::kSenseKeyUnitAttention,
                                                  zrt::kAscReservationsChanged,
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

// Two holders of one lock file, even in one process, exclude each other; the one refused
// learns which process holds it. A link in place of the lock file is not followed.
TEST(HostLock, SecondHolderIsRefusedNamingTheFirst) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("zrt-host-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / "drive.lock";
    {
        auto first = HostLock::take(file, "the drive");
        ASSERT_TRUE(first) << first.error().message;
        auto second = HostLock::take(file, "the drive");
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message.find("the drive is in use by process " +
                                              std::to_string(::getpid()) + " ("),
                  std::string::npos)
            << second.error().message;
    }
    EXPECT_TRUE(HostLock::take(file, "the drive")) << "the lock outlived its holder";

    const std::filesystem::path link = directory / "link.lock";
    std::filesystem::create_symlink(file, link);
    auto through_link = HostLock::take(link, "the drive");
    EXPECT_FALSE(through_link);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace classhost_test
