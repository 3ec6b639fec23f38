// The command ring against a kernel played in memory: framing, padding and wrap-around, the
// response in place, and the entries a faulty or hostile peer could write.
#include <gtest/gtest.h>

#include <functional>

#include "tcmu/ring.h"
#include "tests/tcmu/fake_kernel.h"
#include "scsi/codes.h"

namespace zrt::tcmu::test {
namespace {

// Records the commands it sees and answers with a function of the test's choosing.
class RecordingHandler final : public CommandHandler {
public:
    using Answer = std::function<RingResponse(const RingCommand&)>;
    // Without an answer, handle() returns a default RingResponse, which the tests see as status
    // good with no data.
    explicit RecordingHandler(Answer answer = {}) : answer_(std::move(answer)) {}
    // Copies the CDB into its own Bytes before answering, so the checks made after serve() do not
    // depend on ring memory.
    RingResponse handle(const RingCommand& command) override {
        cdbs.emplace_back(command.cdb.begin(), command.cdb.end());
        ids.push_back(command.id);
        lengths.push_back(command.data_length);
        return answer_ ? answer_(command) : RingResponse{};
    }
    // The three vectors grow together, one element per call, so the same index in each belongs to
    // the same command.
    std::vector<Bytes> cdbs;
    std::vector<std::uint16_t> ids;
    std::vector<std::size_t> lengths;

private:
    Answer answer_;
};

// The ring works in place on the kernel's region, which is how it sees commands queued later, so
// the FakeKernel must outlive the ring it returns.
CommandRing attached(FakeKernel& kernel) {
    auto ring = CommandRing::attach(kernel.region());
    EXPECT_TRUE(ring) << ring.error().message;
    return std::move(*ring);
}

const Bytes kTestUnitReady(6, 0);
// INQUIRY with an allocation length of 96 in byte 4. The buffers a test queues with it may be
// larger or smaller, as the ring goes by the buffers.
const Bytes kInquiry{0x12, 0, 0, 0, 96, 0};

TEST(CommandRing, AnswersInPlaceAndScattersDataInOverEveryBuffer) {
    FakeKernel kernel;
    CommandRing ring = attached(kernel);
    // Two data-in buffers of 4096 bytes give the data_length of 8192 checked below; 7 is the
    // command's id.
    const Queued queued = kernel.command(kInquiry, {4096, 4096}, {}, 7);
    ASSERT_TRUE(ring.pending());

    RecordingHandler handler([](const RingCommand& command) {
        // 5000 bytes: across the first buffer into the second.
        for (std::size_t i = 0, at = 0; i < command.buffers.size(); ++i) {
            // The counter runs on from one buffer to the next, so each byte depends on its offset
            // in the whole transfer. At the boundary, offset 4095 holds 79 and offset 4096 holds
            // 80; a pattern restarted in the second buffer would hold 0 there.
            for (auto& byte : command.buffers[i]) byte = static_cast<std::uint8_t>(at++ % 251);
        }
        // Static, so the bytes outlive the lambda and are still there when the ring writes the
        // response.
        static const std::uint8_t sense[] = {0x70, 0, 0x05};
        return RingResponse{kScsiStatusCheckCondition, sense, 5000};
    });
    const auto count = ring.serve(handler);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(count->commands, 1u);
    EXPECT_EQ(count->refused, 0u);
    EXPECT_FALSE(ring.pending());
    EXPECT_EQ(kernel.tail(), kernel.head());

    ASSERT_EQ(handler.cdbs.size(), 1u);
    EXPECT_EQ(handler.cdbs[0], kInquiry);
    EXPECT_EQ(handler.ids[0], 7);
    EXPECT_EQ(handler.lengths[0], 8192u);
    const Answered answered = kernel.answer(queued);
    EXPECT_EQ(answered.status, kScsiStatusCheckCondition);
    EXPECT_EQ(answered.read_length, 5000u);
    EXPECT_TRUE(answered.uflags & ZRT_TCMU_UFLAG_READ_LEN);
    // Three sense bytes were given; the fourth checks that what follows them in the entry is zero.
    EXPECT_EQ(Bytes(answered.sense.begin(), answered.sense.begin() + 4), (Bytes{0x70, 0, 0x05, 0}));
    const Bytes data = kernel.data(queued);
    EXPECT_EQ(data[4095], 4095 % 251);
    EXPECT_EQ(data[4096], 4096 % 251);
}

TEST(CommandRing, ReadLengthIsNeitherClaimedFromAKernelThatIgnoresItNorLongerThanTheBuffers) {
    // The last argument is 0 here, and the ring then finds no support for reporting a read length.
    FakeKernel kernel(4096, 64 * 1024, 0);
    CommandRing ring = attached(kernel);
    EXPECT_FALSE(ring.reports_read_length());
    const Queued queued = kernel.command(kInquiry, {96});
    // Claims 1000 bytes although the command has only 96 bytes of buffer.
    RecordingHandler handler([](const RingCommand&) { return RingResponse{0, {}, 1000}; });
    ASSERT_TRUE(ring.serve(handler));
    const Answered answered = kernel.answer(queued);
    EXPECT_FALSE(answered.uflags & ZRT_TCMU_UFLAG_READ_LEN);
    // The length is cut to the smaller of 1000 and 96 even though the flag that would announce it
    // stays clear.
    EXPECT_EQ(answered.read_length, 96u);
}

TEST(CommandRing, FollowsPaddingAroundTheEndOfTheRingInOrder) {
    FakeKernel kernel(1024);
    CommandRing ring = attached(kernel);
    RecordingHandler handler;
    std::uint16_t id = 0;
    // Entries of 128 bytes and more: a ring of 1 KiB wraps every few commands, and entries
    // queued across the wrap are served in one pass.
    for (int round = 0; round < 12; ++round) {
        kernel.command(kTestUnitReady, {}, {}, ++id);
        kernel.command(kInquiry, {512}, {}, ++id);
        const auto count = ring.serve(handler);
        ASSERT_TRUE(count) << count.error().message;
        EXPECT_EQ(count->commands, 2u);
        EXPECT_EQ(kernel.tail(), kernel.head());
    }
    // Two commands in each of 12 rounds. The handler is kept across rounds and ids start at 1, so
    // a command lost, repeated or out of order around the wrap shows up here. At 128 bytes or more
    // each, the 24 entries fill at least 3072 bytes, three times round the ring.
    ASSERT_EQ(handler.ids.size(), 24u);
    for (std::uint16_t i = 0; i < 24; ++i) EXPECT_EQ(handler.ids[i], i + 1);
}

TEST(CommandRing, PassesOverTaskManagementAndFlagsUnknownEntries) {
    FakeKernel kernel;
    CommandRing ring = attached(kernel);
    kernel.other(ZRT_TCMU_OP_TMR);
    // Keeps the offset of the entry so that its flags can be read once it has been passed over.
    const std::uint32_t unknown = kernel.other(5);
    kernel.command(kTestUnitReady);
    RecordingHandler handler;
    const auto count = ring.serve(handler);
    ASSERT_TRUE(count);
    // Both the task management entry and the unknown one count as other, and neither reaches the
    // handler.
    EXPECT_EQ(count->other, 2u);
    EXPECT_EQ(count->commands, 1u);
    EXPECT_TRUE(kernel.uflags(unknown) & ZRT_TCMU_UFLAG_UNKNOWN_OP);
    EXPECT_EQ(handler.cdbs.size(), 1u);
}

// A command entry that is framed soundly but points outside its bounds is refused, and the
// command after it is still served.
TEST(CommandRing, RefusesCommandsThatPointOutsideTheirBounds) {
    struct Case {
        const char* what;
        // Runs after the command is queued and before it is served, so the damage is done to an
        // entry that was sound.
        std::function<void(FakeKernel&, const Queued&)> spoil;
    };
    const Case cases[] = {
        {"a buffer in the command ring",
         [](FakeKernel& k, const Queued& q) { k.set_iovec(q, 0, kRingOffset, 64); }},
        {"a buffer that runs past the region",
         [](FakeKernel& k, const Queued& q) { k.set_iovec(q, 0, k.region().size() - 100, 4096); }},
        {"a buffer that begins past the region",
         [](FakeKernel& k, const Queued& q) { k.set_iovec(q, 0, k.region().size() + 4096, 64); }},
        {"a buffer whose length wraps its end around",
         [](FakeKernel& k, const Queued& q) { k.set_iovec(q, 0, k.data_offset(), ~0ull - 10); }},
        {"buffers that add up to more than the data area",
         [](FakeKernel& k, const Queued& q) {
             // Each of the two buffers covers the whole data area and is within bounds by itself;
             // only their sum, twice the area, is too much.
             const std::uint64_t whole = k.region().size() - k.data_offset();
             k.set_iovec(q, 0, k.data_offset(), whole);
             k.set_iovec(q, 1, k.data_offset(), whole);
         }},
        {"more iovecs than the entry holds",
         [](FakeKernel& k, const Queued& q) { k.set_iov_count(q, 0xFFFFFFFF); }},
        {"a CDB outside the region",
         [](FakeKernel& k, const Queued& q) { k.set_cdb_offset(q, k.region().size()); }},
        {"a CDB that runs past the region",
         [](FakeKernel& k, const Queued& q) {
             // A 16-byte CDB (group 4) whose first byte is the region's last.
             k.region().back() = 0x88;
             k.set_cdb_offset(q, k.region().size() - 1);
         }},
        {"a variable-length CDB whose length runs past the region",
         [](FakeKernel& k, const Queued& q) {
             // Leaves 16 bytes of region, enough for the length in byte 7 to be read. That length
             // counts what follows the first 8 bytes, so the CDB claims 208 bytes.
             const std::size_t at = k.region().size() - 16;
             k.region()[at] = 0x7F;
             k.region()[at + 7] = 200;
             k.set_cdb_offset(q, at);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new kernel and ring for each case, so that no damage carries over to the next.
        FakeKernel kernel;
        CommandRing ring = attached(kernel);
        // Two buffers, because one case overwrites the second iovec as well.
        const Queued bad = kernel.command(kInquiry, {4096, 4096});
        c.spoil(kernel, bad);
        const Queued good = kernel.command(kTestUnitReady);
        RecordingHandler handler;
        const auto count = ring.serve(handler);
        ASSERT_TRUE(count) << count.error().message;
        // A refused command still counts as a command: 2 in all, 1 of them refused.
        EXPECT_EQ(count->commands, 2u);
        EXPECT_EQ(count->refused, 1u);
        ASSERT_EQ(handler.cdbs.size(), 1u);
        EXPECT_EQ(handler.cdbs[0], kTestUnitReady);
        // The ring answers the refused command itself, with sense data and no data length, and the
        // handler never sees it.
        const Answered refused = kernel.answer(bad);
        EXPECT_EQ(refused.status, kScsiStatusCheckCondition);
        EXPECT_EQ(refused.key(), kSenseKeyHardwareError);
        EXPECT_EQ(refused.asc(), 0x44);
        EXPECT_EQ(refused.read_length, 0u);
        EXPECT_EQ(kernel.answer(good).status, kScsiStatusGood);
        EXPECT_EQ(kernel.tail(), kernel.head());
    }
}

// A ring whose framing is broken cannot be followed: serving stops, nothing is answered past
// the broken entry, and cmd_tail stays before it.
TEST(CommandRing, StopsAtFramingItCannotFollow) {
    struct Case {
        const char* what;
        // Takes the entry's offset alone, as these cases damage the framing around a command and
        // not its contents.
        std::function<void(FakeKernel&, std::uint32_t entry)> spoil;
    };
    const Case cases[] = {
        {"cmd_head past the ring", [](FakeKernel& k, std::uint32_t) { k.set_head(4096); }},
        {"cmd_head between entries",
         [](FakeKernel& k, std::uint32_t) { k.set_head(k.head() - 4); }},
        {"an entry of no length", [](FakeKernel& k, std::uint32_t e) { k.set_entry_length(e, 0); }},
        {"an entry longer than what was queued",
         [](FakeKernel& k, std::uint32_t e) { k.set_entry_length(e, 1024); }},
        {"an entry past the end of the ring",
         [](FakeKernel& k, std::uint32_t e) { k.set_entry_length(e, 8192); }},
        {"a command entry too short for its response",
         [](FakeKernel& k, std::uint32_t e) { k.set_entry_length(e, 8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeKernel kernel;
        CommandRing ring = attached(kernel);
        // Served before the damage, so that cmd_tail has moved off its start and there is an
        // earlier answer that must stay intact.
        const Queued served = kernel.command(kTestUnitReady);
        RecordingHandler handler;
        ASSERT_TRUE(ring.serve(handler));
        const std::uint32_t tail = kernel.tail();
        const Queued broken = kernel.command(kInquiry, {96});
        // A sound command behind the broken one: it must not be reached, since the place where it
        // starts can no longer be relied on.
        kernel.command(kTestUnitReady);
        c.spoil(kernel, broken.entry);
        const auto count = ring.serve(handler);
        // Broken framing makes serve() return an error, unlike a refused command, which is counted
        // in a successful result.
        EXPECT_FALSE(count);
        // The one CDB is that of the command served before the damage.
        EXPECT_EQ(handler.cdbs.size(), 1u);
        EXPECT_EQ(kernel.tail(), tail);
        EXPECT_EQ(kernel.answer(served).status, kScsiStatusGood);
    }
}

TEST(CommandRing, RefusesAMailboxItCannotTrust) {
    struct Case {
        const char* what;
        std::function<void(FakeKernel&)> spoil;
        std::size_t region_length;  // 0: the whole region
    };
    // Damage is done before attach(), which has to notice it with no command queued. Entries start
    // at multiples of 8, so a cmd_tail of 12 falls between two of them.
    const Case cases[] = {
        {"a region smaller than the mailbox", [](FakeKernel&) {}, 32},
        {"another version", [](FakeKernel& k) { k.region()[0] = 1; }, 0},
        {"a ring that runs past the region",
         [](FakeKernel& k) {
             // A ring as long as the whole region must overrun it, because the ring begins after
             // the mailbox and not at offset 0.
             const std::uint32_t size = static_cast<std::uint32_t>(k.region().size());
             std::memcpy(k.region().data() + ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET, &size, 4);
         },
         0},
        {"a ring over the mailbox",
         [](FakeKernel& k) {
             // Offset 16 lies inside the mailbox, which even the first 32 bytes of the region do
             // not hold whole.
             const std::uint32_t offset = 16;
             std::memcpy(k.region().data() + ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET, &offset, 4);
         },
         0},
        {"cmd_tail between entries", [](FakeKernel& k) { k.set_tail(12); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeKernel kernel;
        c.spoil(kernel);
        const auto region = kernel.region();
        const auto ring =
            CommandRing::attach(c.region_length ? region.first(c.region_length) : region);
        EXPECT_FALSE(ring);
    }
}

// The group code is the top three bits of the first byte: 0x2B >> 5 is 1, which gives 10 bytes,
// and 0x92 >> 5 is 4, which gives 16.
TEST(CommandRing, SizesCdbsByTheirGroupCode) {
    EXPECT_EQ(cdb_length_of_group(0x08), 6u);   // READ(6)
    EXPECT_EQ(cdb_length_of_group(0x2B), 10u);  // LOCATE(10)
    EXPECT_EQ(cdb_length_of_group(0x5F), 10u);  // PERSISTENT RESERVE OUT
    EXPECT_EQ(cdb_length_of_group(0x92), 16u);  // LOCATE(16)
    EXPECT_EQ(cdb_length_of_group(0xA0), 12u);  // REPORT LUNS
    // Group 3 has no fixed size, so 0 tells the caller to take the length from the CDB itself.
    EXPECT_EQ(cdb_length_of_group(0x7F), 0u);   // variable length
}

}  // namespace
}  // namespace zrt::tcmu::test
