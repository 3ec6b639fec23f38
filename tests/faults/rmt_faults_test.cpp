// zrt-rmt's session serving a client that writes two tape files, and one that reads them, on
// the emulated drive, with one fault injected at the Nth step for every N in turn: each SCSI
// command failing as a drive or a path fails it, each write, sync, rename or truncate of the
// image and of the state files failing. A client stops at the first request that fails and
// closes, as tar does. After each run: every record and mark acknowledged is on the tape in
// order and nothing else is, save what the failed request itself may have done; a close that
// succeeded ended the file with a filemark; the file and block numbers the session reports
// are where the tape is, or unknown; and the next session recovers.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mtio.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rmt/session.h"
#include "sim/drive.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/io_faults.h"

namespace zrt::rmt {
namespace {

using zrt::test::CommandFault;
using zrt::test::IoFault;
using zrt::test::IoOperation;

// What is on tape: a record's bytes, or a filemark.
struct Filemark {
    bool operator==(const Filemark&) const = default;
};
using TapeObject = std::variant<std::string, Filemark>;
using Tape = std::vector<TapeObject>;

std::string describe(const Tape& tape) {
    std::string text = "[";
    for (const TapeObject& object : tape) {
        if (const auto* record = std::get_if<std::string>(&object)) {
            text += " record(" + std::to_string(record->size()) + ", " +
                    std::to_string(static_cast<unsigned char>(record->front())) + ")";
        } else {
            text += " FM";
        }
    }
    return text + " ]";
}

// A fault of one kind, armed at step N: a command fault for the transport, or an I/O fault.
struct FaultFamily {
    std::string name;
    std::function<std::variant<CommandFault, IoFault>(std::uint64_t n,
                                                      const std::filesystem::path& dir)>
        at;
};

void PrintTo(const FaultFamily& family, std::ostream* out) { *out << family.name; }

FaultFamily command_family(const zrt::test::NamedCommandFault& fault) {
    return {fault.name, [fault](std::uint64_t n, const std::filesystem::path&) {
                return std::variant<CommandFault, IoFault>(fault.at(n));
            }};
}

FaultFamily io_family(std::string name, IoOperation operation, std::string under, int error = EIO,
                      bool persistent = false) {
    return {std::move(name), [=](std::uint64_t n, const std::filesystem::path& dir) {
                return std::variant<CommandFault, IoFault>(
                    IoFault{operation, n, error, persistent, (dir / under).string()});
            }};
}

std::vector<FaultFamily> command_families() {
    std::vector<FaultFamily> all;
    for (const auto& fault : zrt::test::drive_and_path_faults()) {
        all.push_back(command_family(fault));
    }
    return all;
}

// The count store and the position record: written to a new file, synced, renamed.
std::vector<FaultFamily> state_families() {
    return {
        io_family("StateFileWrite", IoOperation::Write, "state"),
        io_family("StateFileSync", IoOperation::Sync, "state"),
        io_family("StateFileRename", IoOperation::Rename, "state"),
    };
}

std::vector<FaultFamily> image_families() {
    return {
        io_family("ImageWrite", IoOperation::Write, "cartridges"),
        io_family("ImageSync", IoOperation::Sync, "cartridges"),
        io_family("ImageTruncate", IoOperation::Truncate, "cartridges"),
        io_family("ImageDiskFull", IoOperation::Write, "cartridges", ENOSPC, true),
    };
}

template <typename... Lists>
std::vector<FaultFamily> joined(std::vector<FaultFamily> first, const Lists&... more) {
    (first.insert(first.end(), more.begin(), more.end()), ...);
    return first;
}

Request request(RequestKind kind, std::int64_t operation = 0, std::int64_t count = 0) {
    Request made;
    made.kind = kind;
    made.operation = operation;
    made.count = count;
    return made;
}

Request ioctl(std::int64_t operation, std::int64_t count) {
    return request(RequestKind::Ioctl, operation, count);
}

class RmtFaults : public ::testing::TestWithParam<FaultFamily> {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zrt-rmt-faults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(dir_ / "cartridges");
        std::filesystem::create_directories(dir_ / "state");
        image_ = dir_ / "cartridges" / "t.zrt";
        sim::CartridgeOptions options;
        options.capacity_bytes = 16 << 20;
        ASSERT_TRUE(sim::create_cartridge(image_, options));
        config_.allowed_directories = {dir_};
        for (int i = 0; i < 5; ++i) {
            records_.push_back(std::string(10240 + 512 * i, static_cast<char>('a' + i)));
        }
    }
    void TearDown() override {
        (void)zrt::test::disarm_io_fault();
        std::filesystem::remove_all(dir_);
    }

    // A session whose drive's transport fails as `fault` says (none when it is nullopt).
    std::unique_ptr<Session> session(std::optional<CommandFault> fault = std::nullopt) {
        return std::make_unique<Session>(
            config_,
            [this,
             fault](std::string_view address) -> Result<std::unique_ptr<TapeDevice>, OpenFailure> {
                Result<std::unique_ptr<Transport>> drive =
                    sim::open_drive(std::string(address.substr(address.find(':') + 1)));
                if (!drive) return OpenFailure{EIO, drive.error().message};
                std::unique_ptr<Transport> transport = std::move(*drive);
                if (fault) {
                    transport = std::make_unique<zrt::test::FaultyTransport>(std::move(transport),
                                                                             *fault, tally_);
                }
                Result<std::unique_ptr<TapeDevice>> device =
                    TapeDevice::attach(std::move(transport));
                if (!device) return OpenFailure{ENXIO, device.error().message};
                return std::move(*device);
            },
            dir_ / "state" / "positions.json");
    }

    Request open(int flags) const {
        Request made = request(RequestKind::Open);
        made.device = "sim:" + image_.string();  // the rewinding name: close rewinds
        made.flags = flags;
        return made;
    }
    static Request write(const std::string& data) {
        Request made = request(RequestKind::Write, 0, static_cast<std::int64_t>(data.size()));
        made.data = std::span<const char>(data.data(), data.size());
        return made;
    }

    // The tape from its beginning, read by a session without faults.
    Tape tape() {
        const std::unique_ptr<Session> reader = session();
        EXPECT_TRUE(reader->handle(open(O_RDONLY)).ok);
        EXPECT_TRUE(reader->handle(ioctl(MTREW, 1)).ok);
        Tape found;
        int zeros = 0;
        for (int i = 0; i < 32; ++i) {
            const Reply got = reader->handle(request(RequestKind::Read, 0, 1 << 20));
            if (!got.ok) break;
            if (got.value == 0) {
                found.push_back(Filemark{});
                ++zeros;
                continue;
            }
            found.emplace_back(
                std::string(reinterpret_cast<const char*>(got.data.data()), got.data.size()));
        }
        // The end of the data reads as the end of a file once: that last 0 is no filemark.
        EXPECT_GT(zeros, 0) << "no end of data: " << describe(found);
        if (!found.empty() && std::holds_alternative<Filemark>(found.back())) found.pop_back();
        EXPECT_TRUE(reader->end().ok);
        return found;
    }

    // Where a session that stopped says the tape is, against the tape: file and block numbers
    // the drive's logical position gives, or unknown (-1).
    void expect_counts_match(Session& server, const Tape& on_tape) {
        const Reply file = server.handle(request(RequestKind::StatusField, 'F'));
        const Reply block = server.handle(request(RequestKind::StatusField, 'B'));
        const Reply logical = server.handle(ioctl(MTTELL, 1));
        if (!file.ok || !block.ok || !logical.ok || logical.value < 0) return;
        std::int64_t files = 0;
        std::int64_t blocks = 0;
        for (std::int64_t i = 0; i < logical.value && i < static_cast<std::int64_t>(on_tape.size());
             ++i) {
            if (std::holds_alternative<Filemark>(on_tape[static_cast<std::size_t>(i)])) {
                ++files;
                blocks = 0;
            } else {
                ++blocks;
            }
        }
        if (file.value >= 0) {
            EXPECT_EQ(file.value, files) << "file number at " << logical.value;
        }
        if (block.value >= 0) {
            EXPECT_EQ(block.value, blocks) << "block number at " << logical.value;
        }
    }

    void arm(std::uint64_t n, std::optional<CommandFault>& command_fault) {
        *tally_ = {};
        command_fault.reset();
        std::visit(
            [&](const auto& fault) {
                if constexpr (std::is_same_v<std::decay_t<decltype(fault)>, CommandFault>) {
                    command_fault = fault;
                } else {
                    zrt::test::arm_io_fault(fault);
                }
            },
            GetParam().at(n, dir_));
    }
    bool disarm() {
        const zrt::test::IoTally io = zrt::test::disarm_io_fault();
        return io.fired || tally_->fired;
    }

    // The cartridge and the state as they are now, put back before each faulted run.
    void keep() const {
        std::filesystem::remove_all(dir_ / "kept");
        std::filesystem::create_directories(dir_ / "kept");
        std::filesystem::copy(dir_ / "cartridges", dir_ / "kept" / "cartridges");
        std::filesystem::copy(dir_ / "state", dir_ / "kept" / "state");
    }
    void restore() const {
        for (const char* part : {"cartridges", "state"}) {
            std::filesystem::remove_all(dir_ / part);
            std::filesystem::copy(dir_ / "kept" / part, dir_ / part);
        }
    }

    // Runs `client` on a session whose fault is at step 1, 2, ... in turn, each from the
    // cartridge and state as they are now, and `check` after it, once the fault is disarmed;
    // stops after the first run the fault was not injected in. Returns how many it was.
    std::uint64_t sweep(const std::function<void(Session&)>& client,
                        const std::function<void(bool fired)>& check) {
        keep();
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(GetParam().name + " at step " + std::to_string(n));
            restore();
            std::optional<CommandFault> fault;
            arm(n, fault);
            client(*session(fault));
            const bool fired = disarm();
            check(fired);
            if (!fired || HasFailure()) return fired ? n : n - 1;
        }
    }

    std::filesystem::path dir_;
    std::filesystem::path image_;
    ServerConfig config_;
    std::vector<std::string> records_;
    std::shared_ptr<zrt::test::CommandTally> tally_ = std::make_shared<zrt::test::CommandTally>();
};

class RmtWriteFaults : public RmtFaults {};
class RmtReadFaults : public RmtFaults {};

// One step of a client's session, and what it puts on tape when it succeeds.
struct Step {
    Request request;
    std::optional<TapeObject> puts;
};

TEST_P(RmtWriteFaults, WriteAndCloseKeepsWhatWasAcknowledged) {
    // An old file that erasing and repartitioning the cartridge remove.
    {
        const std::unique_ptr<Session> server = session();
        ASSERT_TRUE(server->handle(open(O_RDWR)).ok);
        ASSERT_TRUE(server->handle(write(std::string(4096, 'z'))).ok);
        ASSERT_TRUE(server->end().ok);
    }
    const Tape old = tape();
    const std::vector<Step> steps = {
        {ioctl(MTREW, 1), std::nullopt},    {ioctl(MTERASE, 1), std::nullopt},
        {ioctl(MTMKPART, 0), std::nullopt}, {ioctl(MTEOM, 1), std::nullopt},
        {write(records_[0]), records_[0]},  {write(records_[1]), records_[1]},
        {write(records_[2]), records_[2]},  {ioctl(MTWEOF, 1), Filemark{}},
        {write(records_[3]), records_[3]},  {write(records_[4]), records_[4]},
    };
    Tape whole;
    for (const Step& step : steps) {
        if (step.puts) whole.push_back(*step.puts);
    }
    whole.push_back(Filemark{});
    Tape acknowledged;
    std::optional<TapeObject> failed_object;
    bool failed = false;
    bool file_open = false;
    Reply closed;
    const auto client = [&](Session& server) {
        acknowledged.clear();
        failed_object.reset();
        failed = false;
        file_open = false;
        if (server.handle(open(O_RDWR)).ok) {
            for (const Step& step : steps) {
                const Reply reply = server.handle(step.request);
                if (!reply.ok || (step.request.kind == RequestKind::Write &&
                                  reply.value != step.request.count)) {
                    failed = true;
                    failed_object = step.puts;
                    break;
                }
                if (step.puts) {
                    acknowledged.push_back(*step.puts);
                    file_open = std::holds_alternative<std::string>(*step.puts);
                }
            }
        } else {
            failed = true;
        }
        closed = server.end();
    };
    const auto check = [&](bool) {
        const Tape on_tape = tape();
        // What the session said is on tape, in order; then what the failed request may have
        // put; then the filemark of a close that succeeded (a failed one may have written it).
        const bool kept_old = on_tape == old && acknowledged.empty();
        if (!kept_old) {
            std::size_t at = acknowledged.size();
            const auto matches = [&](const TapeObject& object) {
                return at < on_tape.size() && on_tape[at] == object;
            };
            bool same = on_tape.size() >= acknowledged.size() &&
                        std::equal(acknowledged.begin(), acknowledged.end(), on_tape.begin());
            if (same && failed_object && matches(*failed_object)) {
                file_open = std::holds_alternative<std::string>(*failed_object);
                ++at;
            }
            if (same && (file_open || (failed_object && at > acknowledged.size()))) {
                if (closed.ok && file_open) {
                    same = matches(Filemark{});
                    ++at;
                } else if (matches(Filemark{})) {
                    ++at;
                }
            }
            EXPECT_TRUE(same && at == on_tape.size())
                << "acknowledged " << describe(acknowledged) << ", close "
                << (closed.ok ? "succeeded" : "failed: " + closed.message) << "; on tape "
                << describe(on_tape);
        }
        if (!failed && closed.ok) {
            EXPECT_EQ(on_tape, whole);
        }

        // The next session recovers: the same client, then the whole tape reads back.
        {
            const std::unique_ptr<Session> again = session();
            ASSERT_TRUE(again->handle(open(O_RDWR)).ok);
            for (const Step& step : steps) {
                EXPECT_TRUE(again->handle(step.request).ok) << "after the fault";
            }
            EXPECT_TRUE(again->end().ok);
        }
        EXPECT_EQ(tape(), whole) << "after the session after the fault";
    };
    RecordProperty("injection_points", static_cast<int>(sweep(client, check)));
}

TEST_P(RmtReadFaults, ReadDeliversWhatTheTapeHolds) {
    {
        const std::unique_ptr<Session> server = session();
        ASSERT_TRUE(server->handle(open(O_RDWR)).ok);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->handle(write(records_[i])).ok);
        ASSERT_TRUE(server->handle(ioctl(MTWEOF, 1)).ok);
        for (int i = 3; i < 5; ++i) ASSERT_TRUE(server->handle(write(records_[i])).ok);
        ASSERT_TRUE(server->end().ok);
    }
    const Tape whole = tape();
    ASSERT_EQ(whole.size(), 7u) << describe(whole);
    Tape delivered;
    bool failed = false;
    bool closed = false;
    const auto client = [&](Session& server) {
        delivered.clear();
        failed = !server.handle(open(O_RDONLY)).ok;
        if (!failed) failed = !server.handle(ioctl(MTFSF, 1)).ok;
        if (!failed) failed = !server.handle(ioctl(MTBSF, 1)).ok;
        if (!failed) failed = !server.handle(ioctl(MTREW, 1)).ok;
        // Reads to the end of the data: every record and filemark, then the end, once.
        for (std::size_t i = 0; !failed && i <= whole.size(); ++i) {
            const Reply got = server.handle(request(RequestKind::Read, 0, 1 << 20));
            if (!got.ok) {
                failed = true;
                break;
            }
            if (got.value == 0) {
                delivered.push_back(Filemark{});
            } else {
                delivered.emplace_back(
                    std::string(reinterpret_cast<const char*>(got.data.data()), got.data.size()));
            }
        }
        if (failed) expect_counts_match(server, whole);
        closed = server.end().ok;
    };
    const auto check = [&](bool fired) {
        // What was delivered is the tape as it is, from its beginning, without a gap.
        const std::size_t compared = std::min(delivered.size(), whole.size());
        EXPECT_TRUE(delivered.size() <= whole.size() + 1 &&
                    std::equal(delivered.begin(),
                               delivered.begin() + static_cast<std::ptrdiff_t>(compared),
                               whole.begin()))
            << "delivered " << describe(delivered);
        EXPECT_TRUE(closed || fired);
        EXPECT_EQ(tape(), whole) << "after the faulted session";
    };
    RecordProperty("injection_points", static_cast<int>(sweep(client, check)));
}

std::string family_name(const ::testing::TestParamInfo<FaultFamily>& family) {
    return family.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RmtWriteFaults,
                         ::testing::ValuesIn(joined(command_families(), image_families(),
                                                    state_families())),
                         family_name);
// A read session writes nothing to the image, which it leaves where it found it.
INSTANTIATE_TEST_SUITE_P(EveryStep, RmtReadFaults,
                         ::testing::ValuesIn(joined(command_families(), state_families())),
                         family_name);

}  // namespace
}  // namespace zrt::rmt
