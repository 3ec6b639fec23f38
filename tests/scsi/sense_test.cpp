// The sense parser against sense bytes of both formats as devices send them, and the
// fixed-sense builder against the bytes a reader of that format expects, case by case.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "scsi/sense.h"
#include "tests/support/hex.h"

namespace zrt {

// Compared field by field, shown whole in failures.
bool operator==(const SenseData& a, const SenseData& b) {
    // The format flag counts, so the same codes read from fixed and from descriptor sense are
    // unequal. The information value is compared even where VALID is clear: a 5 in that field
    // without VALID must still come back as 5.
    return a.key == b.key && a.asc == b.asc && a.ascq == b.ascq && a.recognised == b.recognised &&
           a.descriptor_format == b.descriptor_format && a.filemark == b.filemark &&
           a.end_of_medium == b.end_of_medium && a.incorrect_length == b.incorrect_length &&
           a.information_valid == b.information_valid && a.information == b.information;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SenseData; in the anonymous namespace below it would be ignored. The int braces keep byte-sized
// codes from printing as characters, and the output is decimal: an asc of 0x3A shows as 58.
void PrintTo(const SenseData& s, std::ostream* out) {
    *out << "{key " << int{s.key} << ", " << int{s.asc} << "/" << int{s.ascq}
         << (s.recognised ? "" : ", not recognised") << (s.descriptor_format ? ", descriptor" : "")
         << (s.filemark ? ", FM" : "") << (s.end_of_medium ? ", EOM" : "")
         << (s.incorrect_length ? ", ILI" : "") << (s.information_valid ? ", VALID" : "")
         << ", information " << s.information << "}";
}

namespace scsi_test {
namespace {

using test::bytes_of_hex;
using test::hex;

// A flat list of what a case may set; whatever is left out stays zero or false. Designated
// initialisers must follow declaration order, so reordering these members stops the case tables
// from compiling.
struct Fields {
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool descriptor = false;
    bool filemark = false;
    bool end_of_medium = false;
    bool incorrect_length = false;
    bool information_valid = false;
    std::int64_t information = 0;
};

// Builds the result expected of sense the parser accepts, which is why the flag is set without a
// field for it. Sense the parser must reject is compared with a default SenseData instead.
SenseData recognised(const Fields& f) {
    SenseData s{{f.key, f.asc, f.ascq}};
    s.recognised = true;
    s.descriptor_format = f.descriptor;
    s.filemark = f.filemark;
    s.end_of_medium = f.end_of_medium;
    s.incorrect_length = f.incorrect_length;
    s.information_valid = f.information_valid;
    s.information = f.information;
    return s;
}

struct ParseCase {
    const char* name;
    const char* sense;
    SenseData parsed;
};

// In fixed sense, byte 2 carries three flags above the key. A0 is 1010 0000: bit 7 the filemark,
// bit 5 the incorrect length, key 0. 4D is 0100 1101: bit 6 the end of medium, key 0x0D. The codes
// are bytes 12 and 13, so sense cut after byte 2 still yields its key, with both codes zero.
TEST(SenseParser, ReadsEachFormatAndField) {
    // In descriptor sense the key and codes are bytes 1 to 3, and byte 7 counts what follows the
    // 8-byte header. With both descriptors that is 4 + 12 = 16, or 0x10. A count of 3 cuts the
    // 4-byte stream descriptor just before its flag byte, so the 0x80 there must not be taken for
    // a filemark.
    const ParseCase cases[] = {
        {"empty", "", SenseData{}},
        {"unknown response code", "7F 00 02 00 00 00 00 0A 00 00 00 00 3A 00", SenseData{}},
        {"fixed, the codes", "70 00 02 00 00 00 00 0A 00 00 00 00 3A 00",
         recognised({.key = 0x02, .asc = 0x3A})},
        {"fixed deferred", "71 00 03 00 00 00 00 0A 00 00 00 00 0C 00",
         recognised({.key = 0x03, .asc = 0x0C})},
        {"fixed, the bits above the key", "70 00 A0 00 00 00 00 0A 00 00 00 00 00 01",
         recognised({.ascq = 0x01, .filemark = true, .incorrect_length = true})},
        {"fixed end of medium", "70 00 4D 00 00 00 00 0A 00 00 00 00 00 02",
         recognised({.key = 0x0D, .ascq = 0x02, .end_of_medium = true})},
        // VALID is bit 7 of byte 0; the information field is a 32-bit two's-complement residue.
        {"fixed residue", "F0 00 20 00 00 01 00 0A 00 00 00 00 00 00",
         recognised({.incorrect_length = true, .information_valid = true, .information = 256})},
        {"fixed negative residue", "F0 00 20 FF FF FF F6 0A 00 00 00 00 00 00",
         recognised({.incorrect_length = true, .information_valid = true, .information = -10})},
        {"fixed information without VALID", "70 00 00 00 00 00 05 0A",
         recognised({.information = 5})},
        // Bytes beyond the sense given read as zero.
        {"fixed, cut after the key", "70 00 06", recognised({.key = 0x06})},
        {"descriptor, the codes", "72 06 29 00 00 00 00 00",
         recognised({.key = 0x06, .asc = 0x29, .descriptor = true})},
        {"descriptor deferred", "73 03 11 00 00 00 00 00",
         recognised({.key = 0x03, .asc = 0x11, .descriptor = true})},
        {"descriptor, stream commands", "72 00 00 01 00 00 00 04 04 02 00 80",
         recognised({.ascq = 0x01, .descriptor = true, .filemark = true})},
        {"descriptor, stream commands EOM and ILI", "72 00 00 00 00 00 00 04 04 02 00 60",
         recognised({.descriptor = true, .end_of_medium = true, .incorrect_length = true})},
        // The information descriptor: VALID in its byte 2, a 64-bit field.
        {"descriptor, information", "72 00 00 00 00 00 00 0C 00 0A 80 00 00 00 00 01 00 00 00 00",
         recognised({.descriptor = true, .information_valid = true, .information = 0x0100000000})},
        {"descriptor, both, in either order",
         "72 00 00 00 00 00 00 10 04 02 00 20 00 0A 80 00 FF FF FF FF FF FF FF F6",
         recognised({.descriptor = true,
                     .incorrect_length = true,
                     .information_valid = true,
                     .information = -10})},
        {"descriptor of an unknown type passed over",
         "72 00 00 00 00 00 00 0A 02 02 00 00 04 02 00 80",
         recognised({.descriptor = true, .filemark = true})},
        // The additional length bounds the descriptors: one that runs past it is not read.
        {"descriptor cut by the additional length", "72 00 00 00 00 00 00 03 04 02 00 80",
         recognised({.descriptor = true})},
        {"descriptor cut by the bytes given", "72 00 00 00 00 00 00 04 04 02 00",
         recognised({.descriptor = true})},
        {"descriptor too short for its type", "72 00 00 00 00 00 00 03 00 01 80",
         recognised({.descriptor = true})},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parse_sense(bytes_of_hex(c.sense)), c.parsed) << c.name;
    }
}

struct RenderCase {
    const char* name;
    SenseData sense;
    const char* fixed;
};

// A value of 0x0100000000 needs 33 bits, so the builder is expected to leave VALID clear and write
// zeros: byte 0 is 70, not F0, and no truncated residue appears. The descriptor flag of that input
// changes nothing, as the output has one format.
TEST(FixedSenseBuilder, WritesEachFieldWhereTheFormatHasIt) {
    const RenderCase cases[] = {
        {"codes", recognised({.key = 0x06, .asc = 0x28, .ascq = 0x01}),
         "70 00 06 00 00 00 00 0A 00 00 00 00 28 01 00 00 00 00"},
        {"marks and residue",
         recognised({.key = 0x00,
                     .filemark = true,
                     .incorrect_length = true,
                     .information_valid = true,
                     .information = -10}),
         "F0 00 A0 FF FF FF F6 0A 00 00 00 00 00 00 00 00 00 00"},
        {"end of medium", recognised({.key = 0x0D, .ascq = 0x02, .end_of_medium = true}),
         "70 00 4D 00 00 00 00 0A 00 00 00 00 00 02 00 00 00 00"},
        // A descriptor-format residue wider than 32 bits cannot be said in this format.
        {"information too wide for the format",
         recognised({.descriptor = true, .information_valid = true, .information = 0x0100000000}),
         "70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00"},
        {"internal target failure", SenseData{kInternalTargetFailure},
         "70 00 04 00 00 00 00 0A 00 00 00 00 44 00 00 00 00 00"},
    };
    for (const RenderCase& c : cases) {
        std::array<std::uint8_t, kFixedSenseLength> out;
        // Filled with a value no case expects, so a byte the builder does not write shows up as EE
        // instead of passing for a zero.
        out.fill(0xEE);
        render_fixed_sense(c.sense, out);
        EXPECT_EQ(hex(out), c.fixed) << c.name;
    }
}

// Holds only for sense the fixed format can express: the samples leave the descriptor flag clear
// and keep the information within 32 bits, INT32_MIN being the lowest value that fits. A
// descriptor sample would come back with the flag cleared and compare unequal.
TEST(FixedSenseBuilder, ItsSenseParsesBackToTheSameFields) {
    const SenseData samples[] = {
        recognised({.key = 0x03, .asc = 0x11}),
        recognised({.key = 0x08, .ascq = 0x05, .end_of_medium = true}),
        recognised({.filemark = true, .information_valid = true, .information = 1000}),
        recognised({.incorrect_length = true, .information_valid = true, .information = INT32_MIN}),
    };
    for (const SenseData& sample : samples) {
        std::array<std::uint8_t, kFixedSenseLength> out{};
        render_fixed_sense(sample, out);
        EXPECT_EQ(parse_sense(out), sample) << hex(out);
    }
    // The bare code constant is passed here, not wrapped in SenseData as in the table above; what
    // comes back must have no flags, no residue and an ascq of zero.
    std::array<std::uint8_t, kFixedSenseLength> from_code{};
    render_fixed_sense(kInternalTargetFailure, from_code);
    EXPECT_EQ(parse_sense(from_code),
              recognised({.key = kSenseKeyHardwareError, .asc = kAscInternalTargetFailure}));
}

}  // namespace
}  // namespace scsi_test
}  // namespace zrt
