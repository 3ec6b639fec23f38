/*
 * Backs the drive tests with scratch storage, command building and image inspection. A fixture
 * creates a cartridge image in its own temporary directory, opens a drive on it and takes the
 * pending unit attention, so that a test's first command meets none. CDB builders produce the
 * bytes that go through `send`, which returns status, transferred data and sense as one answer.
 * Deterministic block contents let a later read be checked from length and tag alone. The log scan
 * works on an image's raw bytes, without a drive.
 */
#include "tests/sim/sim_fixture.h"

#include "sim/image_format.h"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zrt::sim::test {

ScratchDirectory::ScratchDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "zrt-sim-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so `name` holds the real directory only after this
    // call.
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("cannot make a scratch directory");
        std::abort();
    }
    path_ = name;
}

ScratchDirectory::~ScratchDirectory() {
    // The overload taking an error code reports failure without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Big-endian and signed: bytes FF FF FF FE give -2. Sense too short to hold the field also gives
// 0, so a caller tells the two apart with `information_valid`.
std::int32_t Answer::information() const {
    if (sense.size() < 7) return 0;
    return static_cast<std::int32_t>(std::uint32_t{sense[3]} << 24 | std::uint32_t{sense[4]} << 16 |
                                     std::uint32_t{sense[5]} << 8 | sense[6]);
}

Answer send(Transport& transport, const Bytes& cdb, DataDirection direction, Bytes data) {
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    ScsiCommand command{cdb, direction, data, 0};
    Answer answer;
    answer.outcome = transport.execute(command, sense);
    if (direction == DataDirection::In) {
        // For data-in the caller's buffer sets the most that can arrive: 26 bytes asked for with a
        // residual of 8 leave 18.
        data.resize(data.size() - answer.outcome.residual);
        answer.data = std::move(data);
    }
    // Cut to the length reported, so that the accessors' size checks see absent bytes as absent
    // rather than as zeros.
    answer.sense.assign(sense.begin(), sense.begin() + answer.outcome.sense_length);
    return answer;
}

namespace {
// The length goes out high byte first, 65,536 as 01 00 00; bits above the 24th are dropped.
Bytes with_length24(std::uint8_t operation, std::uint8_t byte1, std::uint32_t length) {
    return {operation,
            byte1,
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0};
}
}  // namespace

Bytes write6(std::uint32_t length, bool fixed) {
    return with_length24(0x0A, fixed ? 1 : 0, length);
}

Bytes read6(std::uint32_t length, bool fixed, bool suppress_incorrect_length) {
    return with_length24(
        0x08, static_cast<std::uint8_t>((fixed ? 1 : 0) | (suppress_incorrect_length ? 2 : 0)),
        length);
}

Bytes space6(std::uint8_t code, std::int32_t count) {
    // Masking keeps the 24-bit two's complement: -1, for spacing backwards, becomes FF FF FF.
    return with_length24(0x11, code, static_cast<std::uint32_t>(count) & 0xFFFFFF);
}

// Passing partition 0 differs from passing none: only a given partition sets the change-partition
// bit, 0x02.
Bytes locate10(std::uint32_t block, std::optional<std::uint8_t> partition) {
    return {0x2B,
            static_cast<std::uint8_t>(partition ? 0x02 : 0x00),
            0,
            static_cast<std::uint8_t>(block >> 24),
            static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8),
            static_cast<std::uint8_t>(block),
            0,
            partition.value_or(0),
            0};
}

Bytes write_filemarks6(std::uint32_t count, bool setmarks, bool immediate) {
    return with_length24(0x10, static_cast<std::uint8_t>((immediate ? 1 : 0) | (setmarks ? 2 : 0)),
                         count);
}

// The shifted terms vary the sequence, which `i * 131` alone would repeat every 256 bytes. The tag
// shifts each byte by the same amount modulo 256: byte 0 is 239 for tag 1 and 222 for tag 2. Tags
// that differ by a multiple of 256 give equal blocks.
Bytes pattern(std::size_t length, std::uint32_t tag) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(
            (i * 131 + (i >> 8) * 17 + (i >> 16) * 101 + tag * 7919) & 0xFF);
    }
    return bytes;
}

void DriveFixture::SetUp() { open({kTestCapacity, {}, false, 0x81}); }

void DriveFixture::open(CartridgeOptions options) {
    drive.reset();
    image = directory.path() /
            ("cartridge-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".img");
    // A second `open` in the same test arrives at the same name, so the earlier cartridge is
    // removed first.
    std::filesystem::remove(image);
    ASSERT_TRUE(create_cartridge(image, options));
    reopen();
    // REQUEST SENSE returns the unit attention as data and clears it; additional sense code 0x29,
    // in byte 12, is the power-on one.
    const Answer attention = command_in({0x03, 0, 0, 0, 26, 0}, 26);
    ASSERT_TRUE(attention.good());
    ASSERT_EQ(attention.data.at(12), 0x29);
}

void DriveFixture::reopen(const DriveOptions& options) {
    // The old drive is destroyed before the image is opened again, so the two never hold it
    // together.
    drive.reset();
    auto opened = EmulatedDrive::open(image, options);
    ASSERT_TRUE(opened) << opened.error().message;
    drive = std::move(*opened);
}

void DriveFixture::write_block(std::size_t length, std::uint32_t tag) {
    const Answer answer =
        command_out(write6(static_cast<std::uint32_t>(length)), pattern(length, tag));
    ASSERT_TRUE(answer.good()) << "sense key " << int(answer.key());
}

void DriveFixture::write_marks(std::uint32_t count, bool setmarks) {
    ASSERT_TRUE(command(write_filemarks6(count, setmarks)).good());
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<LaidOutEntry> laid_out_entries(const Bytes& image) {
    using namespace format;
    std::vector<LaidOutEntry> entries;
    // Each whole page is tried, payload pages included; a partial page at the end is left out.
    for (std::uint64_t page = kLogStart; page + kPageSize <= image.size(); page += kPageSize) {
        for (std::uint64_t slot = 0; slot < kRecordsPerPage; ++slot) {
            const std::uint64_t offset = page + slot * kRecordSize;
            GroupRecord record;
            // A slot that doesn't decode is passed over and the scan goes on, so one damaged
            // record doesn't hide those after it.
            if (!decode_record(std::span(image).subspan(offset, kRecordSize), offset, record)) {
                continue;
            }
            entries.push_back({offset, record.payload_offset, record.entry.length,
                               static_cast<std::uint8_t>(record.entry.kind), record.entry.partition,
                               record.group_start(offset), record.group_end()});
        }
    }
    return entries;
}

}  // namespace zrt::sim::test
