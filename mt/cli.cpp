// The command line: global options, then one or more commands, each with its own arguments.
// CLI11 parses the global options and each command's arguments; the split into commands is
// ours, since a run may name the same command several times.
#include <algorithm>
#include <charconv>
#include <array>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "devices/open_device.h"
#include "mt/command.h"
#include "mt/command_effects.h"
#include "mt/limits.h"
#include "mt/numbers.h"
#include "zrt_version.h"

namespace zrt::mt {
namespace {

using devices::CartridgeLimits;
using devices::emulated_cartridge_limits;
using devices::emulated_image;

constexpr std::string_view kProgram = "zrt-mt";
constexpr std::string_view kUsage =
    "Usage: zrt-mt [-f DEVICE] [-v...] [--json] COMMAND [ARGS] [COMMAND [ARGS]...]";
constexpr std::string_view kGlobalSynopsis = "[-f DEVICE] [-v...] [--json] COMMAND...";
// GNU tar's default record: 20 blocks of 512 bytes.
constexpr std::uint32_t kTarRecordBytes = 10240;

// Each bit makes make_command_app add a group of options, and a row may combine them: erase has
// kImmediate | kLongErase, 1 | 2 = 3. A bit whose options take a value also needs its place in
// takes_value.
enum Extra : unsigned {
    kNoExtras = 0,
    kImmediate = 1U << 0,
    kLongErase = 1U << 1,
    kMethod = 1U << 2,
    kBlockSizeOption = 1U << 3,
    kCreateOptions = 1U << 4,
};

struct Positional {
    // Serves as the CLI11 option name too, by which parse_one finds the option again after the
    // parse, so it must be unique within a command.
    std::string_view name;
    std::string_view help;
    bool required = false;
    // Any word (a file name); otherwise a number or a setting, which a command word is not.
    bool any_word = false;
};

// How a command is made of the drive's requests: most are one; mt-st's fsfm, bsfm and asf
// are spacings in two steps, setpartition a locate.
enum class Form : std::uint8_t {
    Plain,
    ThenBackOverOne,     // fsfm: fsf COUNT, then bsf 1
    ThenForwardOverOne,  // bsfm: bsf COUNT, then fsf 1
    FromTheBeginning,    // asf: rewind, then fsf COUNT
    StartOfPartition,    // setpartition: seek 0 PARTITION
};

// One row of the command table, filled in by position: a new field belongs at the end with a
// default, or the rows that stop early would change meaning. The spans do not own their arrays,
// which therefore have to be constants like the ones below.
struct CommandDefinition {
    std::string_view name;
    std::span<const std::string_view> aliases;
    CommandKind kind;
    std::string_view summary;
    std::span<const Positional> positionals;
    unsigned extras = kNoExtras;
    // Added after the first commands: a prefix that named an earlier command still names it.
    bool added_later = false;
    Form form = Form::Plain;
    // A command of mt-st this drive cannot do: why, said instead of running it.
    std::string_view refusal = {};
};

constexpr std::array<std::string_view, 1> kEomAlias = {"eom"};
constexpr std::array<std::string_view, 2> kUnloadAliases = {"offline", "eject"};
constexpr std::array<std::string_view, 1> kEofAlias = {"eof"};

constexpr std::array<Positional, 1> kSpaceCount = {
    {{"COUNT", "how many (default 1; 0 to 8388607, k/M/G suffixes)", false}}};
constexpr std::array<Positional, 1> kMarkCount = {
    {{"COUNT", "how many marks (default 1; 0 to 16777215, k/M/G suffixes)", false}}};
constexpr std::array<Positional, 2> kSeekArgs = {
    {{"BLOCK", "logical block number (0 to 4294967295)", true},
     {"PARTITION", "partition, counted from 0 (default: the current one)", false}}};
constexpr std::array<Positional, 2> kPartitionSeekArgs = {
    {{"BLOCK", "logical block number (0 to 4294967295)", true},
     {"PARTITION", "partition, counted from 0", true}}};
constexpr std::array<Positional, 1> kPartitionArg = {
    {{"PARTITION", "partition, counted from 0", true}}};
// The second true lets a word stand as CODE even if it begins a command's name, so that a mistyped
// code is refused as a code and not taken for the next command. An exact command name still ends
// the arguments.
constexpr std::array<Positional, 1> kDensityArg = {
    {{"CODE",
      "density code (0 to 255; 0x4C in hexadecimal too): the cartridge's, or 0 for the "
      "drive's default",
      true, true}}};
constexpr std::array<Positional, 1> kBufferArg = {
    {{"MODE", "buffered mode (mt-st's drvbuffer argument)", false}}};
constexpr std::array<Positional, 1> kBlockSizeArg = {
    {{"SIZE", "block size in bytes, 0 for variable-block mode (k/M suffixes)", true}}};
constexpr std::array<Positional, 1> kOnOff = {{{"on|off", "the new setting (1 or 0 too)", true}}};
constexpr std::array<Positional, 1> kPartitionSize = {
    {{"SIZE",
      "size of the second partition in the drive's partition size unit (megabytes of 10^6 "
      "bytes on the emulated drive); 0 or none: one partition",
      false}}};
constexpr std::array<Positional, 1> kInputFile = {
    {{"FILE", "file to write to the tape (default -, standard input)", false, true}}};
constexpr std::array<Positional, 1> kNewImage = {
    {{"NEW", "the new cartridge image to make (must not exist)", true, true}}};
constexpr std::array<Positional, 1> kOutputFile = {
    {{"FILE", "file to store what is read (default -, standard output)", false, true}}};

// Help lists the rows in this order, and so does the message about an ambiguous prefix. Names and
// aliases must differ from one another, because the exact search stops at the first match. A row
// may have at most two positionals, the slots of RawArguments. Rows may share a kind and differ in
// form: fsf, fsfm and asf are all ForwardFiles.
constexpr CommandDefinition kCommands[] = {
    {"create",
     {},
     CommandKind::Create,
     "make a new blank emulated cartridge image (sim: only)",
     {},
     kCreateOptions},
    {"status", {}, CommandKind::Status, "show the drive, the cartridge and the settings", {}},
    {"rewind", {}, CommandKind::Rewind, "rewind to the beginning of partition 0", {}, kImmediate},
    {"fsf", {}, CommandKind::ForwardFiles, "space forward over COUNT filemarks", kSpaceCount},
    {"bsf",
     {},
     CommandKind::BackFiles,
     "space back over COUNT filemarks (ends before the last one passed)",
     kSpaceCount},
    {"fsr", {}, CommandKind::ForwardRecords, "space forward over COUNT blocks", kSpaceCount},
    {"bsr", {}, CommandKind::BackRecords, "space back over COUNT blocks", kSpaceCount},
    {"eod", kEomAlias, CommandKind::EndOfData, "space to the end of the recorded data", {}},
    {"seek",
     {},
     CommandKind::Seek,
     "locate a logical block, optionally in another partition",
     kSeekArgs,
     kImmediate},
    {"tell", {}, CommandKind::Tell, "show the current block and partition", {}},
    {"load", {}, CommandKind::Load, "load the cartridge", {}, kImmediate},
    {"unload",
     kUnloadAliases,
     CommandKind::Unload,
     "rewind and unload the cartridge",
     {},
     kImmediate},
    {"lock", {}, CommandKind::Lock, "prevent removal of the cartridge", {}},
    {"unlock", {}, CommandKind::Unlock, "allow removal of the cartridge", {}},
    {"erase",
     {},
     CommandKind::Erase,
     "erase from the current position (short unless --long)",
     {},
     kImmediate | kLongErase},
    {"weof", kEofAlias, CommandKind::WriteFilemarks, "write COUNT filemarks", kMarkCount,
     kImmediate},
    {"wset", {}, CommandKind::WriteSetmarks, "write COUNT setmarks", kMarkCount, kImmediate},
    {"setblk",
     {},
     CommandKind::SetBlockSize,
     "set the block size (0: variable blocks)",
     kBlockSizeArg},
    {"compression", {}, CommandKind::Compression, "turn data compression on or off", kOnOff},
    {"setmarks",
     {},
     CommandKind::ReportSetmarks,
     "turn the reporting of setmarks on or off",
     kOnOff},
    {"mkpartition",
     {},
     CommandKind::MakePartitions,
     "divide the tape into one or two partitions (erases it)",
     kPartitionSize,
     kMethod},
    {"drvparams", {}, CommandKind::DriveParameters, "show the drive parameters", {}},
    {"mediaparams", {}, CommandKind::MediaParameters, "show the media parameters", {}},
    {"mediatypes", {}, CommandKind::MediaTypes, "show the media types the drive handles", {}},
    {"write",
     {},
     CommandKind::Write,
     "write FILE as blocks in the current block mode; a filemark ends the tape file when "
     "the tape moves away or the run ends",
     kInputFile,
     kBlockSizeOption},
    {"read",
     {},
     CommandKind::Read,
     "read blocks into FILE up to the next filemark (which is passed) or the end of data",
     kOutputFile,
     kBlockSizeOption},
    {"errstat",
     {},
     CommandKind::ErrorStatus,
     "show (and clear) the last failed command of the device: CDB, sense, residual",
     {}},
    {"repair",
     {},
     CommandKind::Repair,
     "copy every block and mark of a damaged emulated cartridge that reads to a new image NEW "
     "(sim: only)",
     kNewImage},
    // mt-st's commands that came later: their prefixes never take one that worked before.
    {"fsfm",
     {},
     CommandKind::ForwardFiles,
     "space forward over COUNT filemarks, then back before the last (on the last block of "
     "that file)",
     kSpaceCount,
     kNoExtras,
     true,
     Form::ThenBackOverOne},
    {"bsfm",
     {},
     CommandKind::BackFiles,
     "space back over COUNT filemarks, then forward past the last (on the first block of the "
     "next file)",
     kSpaceCount,
     kNoExtras,
     true,
     Form::ThenForwardOverOne},
    {"asf",
     {},
     CommandKind::ForwardFiles,
     "rewind, then space forward over COUNT filemarks: the beginning of file COUNT",
     kSpaceCount,
     kNoExtras,
     true,
     Form::FromTheBeginning},
    {"setpartition",
     {},
     CommandKind::Seek,
     "go to the beginning of PARTITION",
     kPartitionArg,
     kImmediate,
     true,
     Form::StartOfPartition},
    {"partseek",
     {},
     CommandKind::Seek,
     "locate BLOCK in PARTITION",
     kPartitionSeekArgs,
     kImmediate,
     true},
    {"rewoffl",
     {},
     CommandKind::Unload,
     "rewind and unload the cartridge (as unload)",
     {},
     kImmediate,
     true},
    {"nop",
     {},
     CommandKind::NoOperation,
     "do nothing but ask the drive whether it is ready (fails when it is not)",
     {},
     kNoExtras,
     true},
    {"densities",
     {},
     CommandKind::Densities,
     "show the density codes the drive takes",
     {},
     kNoExtras,
     true},
    {"setdensity",
     {},
     CommandKind::SetDensity,
     "set the density code: the drive writes one, so only it or 0 (its default) is taken",
     kDensityArg,
     kNoExtras,
     true},
    {"retension",
     {},
     CommandKind::Status,
     "not offered here (the driver has no retension request)",
     {},
     kNoExtras,
     true,
     Form::Plain,
     "not offered: the driver has no retension request (mt-st's is a LOAD with its retension "
     "bit, which the driver never sends); nothing was sent"},
    {"drvbuffer",
     {},
     CommandKind::Status,
     "not offered here (the driver cannot set the drive's buffered mode)",
     kBufferArg,
     kNoExtras,
     true,
     Form::Plain,
     "not offered: the driver has no request that sets the drive's buffered mode (the pages "
     "it sets carry the block size, compression, setmark reporting and partitions only), so "
     "the drive keeps its own; nothing was sent"},
};

// A command the line can name has its row of effects on the tape, which the run weighs.
constexpr bool every_command_has_effects() {
    // A kind's numeric value is its index into kCommandEffects, so the row there must exist and
    // carry the same kind. As this runs at compile time, a command added without its effects, or a
    // table put in another order, stops the build.
    for (const CommandDefinition& definition : kCommands) {
        const auto row = static_cast<std::size_t>(definition.kind);
        if (row >= kCommandEffects.size() || kCommandEffects[row].kind != definition.kind) {
            return false;
        }
    }
    return true;
}
static_assert(every_command_has_effects(), "a command of kCommands has no row in kCommandEffects");

const CommandDefinition* find_command(std::string_view word) {
    for (const CommandDefinition& definition : kCommands) {
        // Returns a pointer into the constant table, so it stays valid for the whole run.
        if (definition.name == word) return &definition;
        for (const std::string_view alias : definition.aliases) {
            if (alias == word) return &definition;
        }
    }
    return nullptr;
}

// A command as typed: its name or alias, or (as mt-st and FreeBSD mt take them) a prefix of
// exactly one command's name or alias.
struct CommandWord {
    // Three outcomes are told apart: a definition for an exact name or a prefix of one command, no
    // definition but some matches for an ambiguous prefix, and neither for an unknown word.
    const CommandDefinition* definition = nullptr;
    std::string_view shown;                 // the name or alias it stands for
    std::vector<std::string_view> matches;  // an ambiguous prefix: every name it begins
};

// The commands of one generation that `word` begins.
CommandWord match_prefix(std::string_view word, bool added_later) {
    CommandWord found;
    // Counts commands, not names, because one row can match by its name and its aliases. The
    // prefix "eo" begins eod, eom and eof: three names but two commands, so it is ambiguous and
    // all three are listed.
    std::size_t commands_matched = 0;
    for (const CommandDefinition& definition : kCommands) {
        if (definition.added_later != added_later) continue;
        bool matched = false;
        const auto consider = [&](std::string_view name) {
            if (!name.starts_with(word)) return;
            found.matches.push_back(name);
            // Of several names of one command the first that matches is shown, the main name
            // before its aliases; "ej" is shown as eject, not as unload.
            if (!matched) found.shown = name;
            matched = true;
        };
        consider(definition.name);
        for (const std::string_view alias : definition.aliases) consider(alias);
        if (matched) {
            ++commands_matched;
            found.definition = &definition;
        }
    }
    // Two names of one command (eod, eom) are still one command.
    if (commands_matched == 1) {
        found.matches.clear();
    } else {
        // Also reached when nothing matched; the list of matches is then empty, which is how the
        // caller tells an unknown word from an ambiguous one.
        found.definition = nullptr;
        found.shown = {};
    }
    return found;
}

// A prefix names what it named before the later commands came (as mt-st prefers the command
// listed first): "rew" stays rewind beside rewoffl, "d" drvparams beside densities. The later
// ones are matched only by a prefix that begins no earlier command.
CommandWord resolve_command(std::string_view word) {
    // An exact name is settled before any prefix is tried, in both generations of commands. The
    // word as typed is kept as the shown name, so that help titled for an alias carries that
    // alias.
    if (const CommandDefinition* exact = find_command(word)) {
        return {exact, word, {}};
    }
    // Every name begins with the empty string, so without this an empty argument would be reported
    // as an ambiguous prefix of all the earlier commands.
    if (word.empty()) return {};
    // The earlier commands are tried first, and even an ambiguity among them ends the search:
    // "set" is reported as setblk or setmarks, without setpartition or setdensity. "setp" begins
    // no earlier command, so the second pass finds setpartition.
    for (const bool added_later : {false, true}) {
        CommandWord found = match_prefix(word, added_later);
        if (found.definition != nullptr || !found.matches.empty()) return found;
    }
    return {};
}

std::string candidates(const std::vector<std::string_view>& names) {
    std::string words;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names come out as "eod, eom or eof", two as "setblk or setmarks".
        words += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        words += names[i];
    }
    return words;
}

// The options of a command that take a value in the next word.
bool takes_value(const CommandDefinition& definition, std::string_view option) {
    // Has to agree with the options that make_command_app adds with a value; one left out here
    // would have its value counted as a positional or taken for the next command. The joined
    // spelling --block-size=64k is a single word, matches nothing here and needs no second word.
    return ((definition.extras & kMethod) != 0 && option == "--method") ||
           ((definition.extras & kBlockSizeOption) != 0 && option == "--block-size") ||
           ((definition.extras & kCreateOptions) != 0 &&
            (option == "--capacity" || option == "--partitions"));
}

bool is_negative_number(std::string_view word) {
    // Looks at the first two characters only, so "-5x" counts as well and is refused later as a
    // number; "-" and "--5" do not count.
    return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// How many words after words[start] (a command) are its own: its options, their values and
// as many positionals as it takes. A word that exactly names a command always begins the next.
std::size_t command_extent(const CommandDefinition& definition, std::span<const std::string> words,
                           std::size_t start) {
    // For "fsf 3 write tape.tar status", fsf takes "3" and stops at the exact name write, and
    // write takes "tape.tar" and stops at status. The result is the index just past the command's
    // last word, where the caller goes on.
    std::size_t positionals = 0;
    std::size_t end = start + 1;
    while (end < words.size()) {
        const std::string& word = words[end];
        // Holds even where a file name is expected: "write status" writes standard input and then
        // runs status, and a file of that name has to be given as ./status.
        if (find_command(word) != nullptr) break;
        const bool option = word.starts_with("-") && word != "-" && !is_negative_number(word);
        if (option) {
            // A value is stepped over without being looked at, so it may even be a command's name.
            // If the option is the last word, only the option is counted, and CLI11 reports the
            // missing value.
            end += takes_value(definition, word) && end + 1 < words.size() ? 2 : 1;
            continue;
        }
        // A further word is not this command's; the caller resolves it as the next command or
        // reports it.
        if (positionals == definition.positionals.size()) break;
        // In the place of a number or a setting, a command's prefix begins that command; the
        // settings' own words stay theirs ("off" begins "offline").
        const bool setting = word == "on" || word == "off";
        const CommandWord next = resolve_command(word);
        // After "fsf" the word "stat" begins the status command and ends the arguments, while
        // after "write" it is a file name. An ambiguous prefix ends them too, so that the user
        // hears of the ambiguity and not of a bad number.
        if (!definition.positionals[positionals].any_word && !setting &&
            (next.definition != nullptr || !next.matches.empty())) {
            break;
        }
        // The word is counted but not checked; whether it is a valid number or setting is decided
        // in finish_command.
        ++positionals;
        ++end;
    }
    return end;
}

// What CLI11 collects for one command, before it is checked.
struct RawArguments {
    // Indexed like the positionals of the command's row.
    std::array<std::string, 2> positional;
    // Filled in after the parse: tells an argument left out, which gets a default, from one given
    // as an empty string.
    std::array<bool, 2> given{};
    bool immediate = false;
    bool long_erase = false;
    bool write_protect = false;
    std::string method = "initiator";
    std::string block_size;
    bool variable = false;
    bool fixed = false;
    bool tar = false;
    std::string capacity;
    std::string partitions;
};

std::string command_title(std::string_view shown) {
    return std::string(kProgram) + " " + std::string(shown);
}

// CLI11 keeps references to the fields of raw and writes to them during the parse, so raw has to
// outlive every use of the returned app.
std::unique_ptr<CLI::App> make_command_app(const CommandDefinition& definition,
                                           std::string_view shown, RawArguments& raw) {
    auto app = std::make_unique<CLI::App>(std::string(definition.summary), command_title(shown));
    for (std::size_t i = 0; i < definition.positionals.size(); ++i) {
        const Positional& p = definition.positionals[i];
        CLI::Option* option =
            app->add_option(std::string(p.name), raw.positional[i], std::string(p.help));
        // Only presence is checked by CLI11; the text is stored as typed, and finish_command
        // checks its value.
        if (p.required) option->required();
    }
    if (definition.extras & kImmediate) {
        app->add_flag("--immediate", raw.immediate,
                      "return as soon as the drive has accepted the command");
    }
    if (definition.extras & kLongErase) {
        app->add_flag("--long", raw.long_erase, "erase to the end of the partition (slow)");
    }
    if (definition.extras & kMethod) {
        // The check keeps other words out, which finish_command relies on when it takes whatever
        // is neither fixed nor select as initiator.
        app->add_option("--method", raw.method,
                        "how the drive makes the partitions: fixed (the drive's own layout), "
                        "select (the drive sizes them), initiator (SIZE as given; default)")
            ->check(CLI::IsMember({"fixed", "select", "initiator"}));
    }
    if (definition.extras & kBlockSizeOption) {
        // Kept as text, so that finish_command can read the size suffixes and tell an option left
        // out (empty) from an explicit 0, which asks for variable blocks.
        app->add_option("--block-size", raw.block_size,
                        definition.kind == CommandKind::Write
                            ? "the size of the blocks (k/M suffixes), as dd's bs=: in "
                              "variable-block mode the size written (default 64k), in "
                              "fixed-block mode the drive's; 0: variable blocks of the default "
                              "size"
                            : "in fixed-block mode the drive's block size (k/M suffixes); 0: "
                              "variable blocks");
        const std::string unreported =
            " (for a drive that does not report its block mode; one that does must be set "
            "so by setblk)";
        app->add_flag("--variable", raw.variable, "variable blocks" + unreported);
        app->add_flag("--fixed", raw.fixed, "fixed blocks of --block-size bytes" + unreported);
        if (definition.kind == CommandKind::Write) {
            app->add_flag("--tar", raw.tar,
                          "variable blocks of 10240 bytes, tar's default record, so that tar "
                          "reads the tape with its defaults (for 'tar -b N' give --block-size "
                          "N*512 instead)");
        }
    }
    if (definition.extras & kCreateOptions) {
        app->add_option("--capacity", raw.capacity,
                        "size of the cartridge in bytes (k/M/G suffixes, e.g. 1G)")
            ->required();
        app->add_option("--partitions", raw.partitions,
                        "sizes of the partitions after the first, in megabytes of 10^6 bytes, "
                        "separated by commas; partition 0 takes the rest");
        app->add_flag("--write-protect", raw.write_protect, "make the cartridge write-protected");
    }
    std::string footer =
        "Counts and sizes: decimal digits with an optional k, M or G suffix (x1024).";
    if (definition.kind == CommandKind::Write) {
        footer +=
            "\nA tar archive that tar reads from the tape with its defaults (10240-byte "
            "records): tar -cf - DIR | zrt-mt write --tar. The default 64k blocks are "
            "read by tar only with -b 128.";
    }
    app->footer(footer);
    return app;
}

Result<std::uint32_t> number_argument(std::string_view text, std::string_view what,
                                      std::int64_t min, std::int64_t max) {
    // The bounds go to the parser with the text, and the cast below relies on them: a caller must
    // keep min and max within 0 to 4294967295, or a value would be cut.
    Result<std::int64_t> value = parse_number(text, what, {min, max});
    if (!value) return value.error();
    return static_cast<std::uint32_t>(*value);
}

// on|off, or 1|0 as mt-st's compression takes it.
Result<bool> on_off(std::string_view text) {
    if (text == "on" || text == "1") return true;
    if (text == "off" || text == "0") return false;
    return Error{"'" + std::string(text) + "' is neither on nor off: write on or off (or 1 or 0)"};
}

Result<std::vector<std::uint32_t>> partition_list(std::string_view text,
                                                  const CartridgeLimits& limits) {
    std::vector<std::uint32_t> sizes;
    std::size_t start = 0;
    // For "500,200" the first pass ends at the comma at 3 and the next starts at 4; the second
    // ends at the text's size, 7, and start becomes 8, which ends the loop. With <=, a trailing
    // comma yields one more, empty, piece, which is parsed like the others instead of being
    // dropped.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        // A partition holds more than its early-warning zone.
        const std::uint64_t least = (limits.min_partition_bytes + limits.partition_unit_bytes - 1) /
                                    limits.partition_unit_bytes;
        // The least size is the minimum in bytes rounded up to whole partition units: were the
        // minimum 2500000 bytes and the unit 1000000, it would be 3. Rounding down would let a
        // partition below the minimum through.
        Result<std::uint32_t> size =
            number_argument(text.substr(start, comma - start), "partition size (--partitions)",
                            static_cast<std::int64_t>(least),
                            static_cast<std::int64_t>(limits.max_partition_units));
        if (!size) return size.error();
        sizes.push_back(*size);
        start = comma + 1;
    }
    // The list leaves out partition 0, which is added back by the + 1.
    if (sizes.size() + 1 > limits.max_partitions) {
        return Error{"--partitions gives " + std::to_string(sizes.size() + 1) +
                     " partitions; the emulated drive makes at most " +
                     std::to_string(limits.max_partitions)};
    }
    return sizes;
}

// 0 to 255, in decimal or (as density codes are written) hexadecimal with 0x.
Result<std::uint32_t> density_argument(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        std::uint32_t code = 0;
        const std::string_view digits = text.substr(2);
        // Parsing stops at the first character that is no hexadecimal digit, so the end has to be
        // compared too: "0x4C" gives 76, while "0x4G" stops after the 4 and is refused. An
        // overflow comes back as an error code, and a bare "0x" is caught by the test for empty
        // digits.
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            code > 0xFF) {
            return Error{"CODE '" + std::string(text) + "' is not a density code from 0 to 0xFF"};
        }
        return code;
    }
    return number_argument(text, "CODE", 0, 0xFF);
}

// --block-size, --variable, --fixed and --tar, which say the size of the blocks and, for a
// drive that does not report it, the block mode.
Status block_options(const RawArguments& raw, Command& command) {
    // When neither flag is given, the command's mode stays unset, which leaves the choice to the
    // drive or to the mode kept by setblk; a block size alone never sets it, except for 0 and
    // --tar.
    if (raw.variable && raw.fixed) {
        return Error{"--variable and --fixed ask for two block modes: give one"};
    }
    if (raw.tar) {
        // --variable beside --tar is let through, since the two agree.
        if (!raw.block_size.empty() || raw.fixed) {
            return Error{
                "--tar writes variable blocks of 10240 bytes, tar's default record: "
                "leave out --block-size and --fixed (for an archive made with 'tar -b "
                "N', give --block-size N*512 instead of --tar)"};
        }
        command.block_size = kTarRecordBytes;
        command.mode = BlockModeWord::Variable;
        return ok();
    }
    if (raw.variable) command.mode = BlockModeWord::Variable;
    if (raw.fixed) command.mode = BlockModeWord::Fixed;
    if (raw.block_size.empty()) {
        // Without a size, fixed mode would later come out as block size 0, which stands for
        // variable blocks.
        if (raw.fixed) return Error{"--fixed needs the size of the blocks: give --block-size N"};
        return ok();
    }
    Result<std::uint32_t> size = number_argument(raw.block_size, "--block-size", 0, kMaxBlockSize);
    if (!size) return size.error();
    // The size itself is left unset here, so that this 0 is not compared with the drive's block
    // size later; only the mode carries the request.
    if (*size == 0) {
        if (raw.fixed) return Error{"--fixed needs a block size above 0"};
        // The old spelling of variable blocks, which means nothing else.
        command.mode = BlockModeWord::Variable;
        return ok();
    }
    command.block_size = *size;
    return ok();
}

// Turns what CLI11 collected into a checked command.
Result<Command> finish_command(const CommandDefinition& definition, const RawArguments& raw,
                               std::string text) {
    // The cases below fill in only the fields their kind uses; the others stay as a new Command
    // has them.
    Command command;
    command.kind = definition.kind;
    command.text = std::move(text);
    command.immediate = raw.immediate;
    const auto count_or_one = [&](std::int64_t max) -> Result<std::uint32_t> {
        // A missing COUNT means 1, but an explicit 0 is kept as 0 and asks for no movement or
        // marks.
        if (!raw.given[0]) return 1U;
        return number_argument(raw.positional[0], "COUNT", 0, max);
    };
    // Returns a copy of the command as it stands at the call, so other fields, such as the
    // partition of a seek, have to be set before it.
    const auto assign = [&](Result<std::uint32_t> value) -> Result<Command> {
        if (!value) return value.error();
        command.number = *value;
        return command;
    };

    switch (definition.kind) {
    case CommandKind::ForwardFiles:
    case CommandKind::BackFiles:
    case CommandKind::ForwardRecords:
    case CommandKind::BackRecords:
        return assign(count_or_one(kMaxSpaceCount));
    case CommandKind::WriteFilemarks:
    case CommandKind::WriteSetmarks:
        return assign(count_or_one(kMaxMarkCount));
    case CommandKind::Seek: {
        // Here the only positional is the partition, so it sits at index 0, where the other seeks
        // have the block.
        if (definition.form == Form::StartOfPartition) {
            Result<std::uint32_t> partition =
                number_argument(raw.positional[0], "PARTITION", 0, kMaxPartition);
            if (!partition) return partition.error();
            command.partition = *partition;
            return command;
        }
        // Without PARTITION the field stays unset, which means the current partition and is not
        // the same as 0.
        if (raw.given[1]) {
            Result<std::uint32_t> partition =
                number_argument(raw.positional[1], "PARTITION", 0, kMaxPartition);
            if (!partition) return partition.error();
            command.partition = *partition;
        }
        return assign(number_argument(raw.positional[0], "BLOCK", 0, kMaxBlockAddress));
    }
    case CommandKind::SetBlockSize:
        return assign(number_argument(raw.positional[0], "SIZE", 0, kMaxBlockSize));
    case CommandKind::SetDensity:
        return assign(density_argument(raw.positional[0]));
    case CommandKind::Compression:
    case CommandKind::ReportSetmarks: {
        Result<bool> on = on_off(raw.positional[0]);
        if (!on) return on.error();
        command.on = *on;
        return command;
    }
    case CommandKind::MakePartitions: {
        if (raw.method == "fixed") {
            command.partition_method = TAPE_FIXED_PARTITIONS;
        } else if (raw.method == "select") {
            command.partition_method = TAPE_SELECT_PARTITIONS;
        } else {
            command.partition_method = TAPE_INITIATOR_PARTITIONS;
        }
        // No SIZE leaves the number at its default; the method has been set by then and still
        // counts.
        if (!raw.given[0]) return command;
        return assign(number_argument(raw.positional[0], "SIZE", 0, kMaxPartitionSize));
    }
    case CommandKind::Erase:
        command.long_erase = raw.long_erase;
        return command;
    case CommandKind::Write:
    case CommandKind::Read:
        // The block options are settled before the file, so when both are wrong the message is
        // about the options.
        if (Status mode = block_options(raw, command); !mode) return mode.error();
        command.file = raw.given[0] ? raw.positional[0] : std::string(kStandardStream);
        // Only an explicit empty argument gets here, as from an unset shell variable in quotes; a
        // FILE left out has become the standard stream above.
        if (command.file.empty()) {
            return Error{"empty FILE: name a file, or write - for the standard stream"};
        }
        return command;
    case CommandKind::Repair:
        // NEW written as the device is (sim:PATH) names the image at PATH.
        command.file = emulated_image(raw.positional[0]).value_or(raw.positional[0]).string();
        // The device prefix with no path behind it gives an empty path too, and is refused here as
        // an empty argument is.
        if (command.file.empty()) return Error{"empty NEW: name the new image"};
        return command;
    case CommandKind::Create: {
        const CartridgeLimits limits = emulated_cartridge_limits();
        // The largest image is one capacity unit short of its round size (256 GiB): that
        // size is taken as the largest, as any other is taken in whole units.
        const std::uint64_t unit = limits.capacity_unit_bytes;
        // The upper bound is one unit above the true maximum so that the round size passes; the
        // clamping below brings it back within range.
        Result<std::int64_t> capacity =
            parse_number(raw.capacity, "--capacity",
                         {static_cast<std::int64_t>(limits.min_capacity_bytes),
                          static_cast<std::int64_t>(limits.max_capacity_bytes + unit)});
        if (!capacity) return capacity.error();
        command.capacity_asked = static_cast<std::uint64_t>(*capacity);
        // Clamps first and then drops the part of a unit: a request for two and a half units gives
        // two, and the round size gives the maximum. The size asked for is kept beside it, so that
        // create can tell the user of the difference.
        command.capacity_bytes =
            std::min(command.capacity_asked, limits.max_capacity_bytes) / unit * unit;
        if (!raw.partitions.empty()) {
            Result<std::vector<std::uint32_t>> sizes = partition_list(raw.partitions, limits);
            if (!sizes) return sizes.error();
            std::uint64_t extra_units = 0;
            for (const std::uint32_t megabytes : *sizes) {
                // Each partition is rounded up to whole capacity units by itself, not the sum: two
                // partitions of 1.2 units each count as 4 units, where rounding the sum of 2.4
                // would give 3.
                extra_units += (megabytes * limits.partition_unit_bytes + unit - 1) / unit;
            }
            // Partition 0 gets what is left of the rounded capacity, and exactly its minimum is
            // still enough.
            if (extra_units * unit + limits.min_partition_bytes > command.capacity_bytes) {
                return Error{"--partitions " + raw.partitions + " takes " +
                             std::to_string(extra_units * unit) +
                             " bytes, which leaves partition 0 less than its least " +
                             std::to_string(limits.min_partition_bytes) +
                             " bytes on a cartridge of " + std::to_string(command.capacity_bytes) +
                             " bytes"};
            }
            command.extra_partition_megabytes = *sizes;
        }
        command.write_protect = raw.write_protect;
        return command;
    }
    default:
        // Commands without arguments of their own end here; an --immediate given to them was
        // stored at the top.
        return command;
    }
}

std::string joined(std::span<const std::string> words) {
    std::string text;
    for (const std::string& word : words) {
        // Quoting is lost, so the text serves for display and is not split again, except that the
        // command word is read back as everything up to the first space.
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// A command as the steps the drive is asked for, each named as the command was typed.
void append_steps(Form form, Command command, std::vector<Command>& commands) {
    // Starts from a fresh Command, so options of the typed one, such as --immediate, do not pass
    // to the step. The shared text and the continues_previous mark tie it to the command the user
    // typed.
    const auto then = [&](CommandKind kind, std::uint32_t count) {
        Command step;
        step.kind = kind;
        step.text = command.text;
        step.number = count;
        step.continues_previous = true;
        return step;
    };
    switch (form) {
    case Form::ThenBackOverOne:
    case Form::ThenForwardOverOne: {
        // Over no mark the tape stays where it is, as fsf 0 leaves it.
        const bool moves = command.number > 0;
        const CommandKind back =
            form == Form::ThenBackOverOne ? CommandKind::BackFiles : CommandKind::ForwardFiles;
        // Built before the command is moved away, because it copies the command's text.
        Command last = then(back, 1);
        commands.push_back(std::move(command));
        // So "fsfm 3" becomes fsf 3 and bsf 1, "bsfm 3" becomes bsf 3 and fsf 1, and "fsfm 0" is a
        // single fsf 0. Stepping back after no movement would leave the tape one file too early.
        if (moves) commands.push_back(std::move(last));
        return;
    }
    case Form::FromTheBeginning: {
        // Takes the count before the typed command is turned into the rewind: "asf 2" becomes a
        // rewind and then fsf 2, and "asf 0" a rewind and fsf 0.
        Command files = then(CommandKind::ForwardFiles, command.number);
        command.kind = CommandKind::Rewind;
        command.number = 0;
        commands.push_back(std::move(command));
        commands.push_back(std::move(files));
        return;
    }
    case Form::Plain:
    case Form::StartOfPartition:
        // setpartition needs no second step, since finish_command has already put the partition
        // into its one seek.
        commands.push_back(std::move(command));
        return;
    }
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

bool is_global_option(std::string_view word) {
    // Recognises global options typed after a command, where they are not accepted. The last test
    // takes a dash followed by nothing but v, such as -v or -vvv; the size test keeps out a lone
    // "-", which names the standard stream.
    return word == "-f" || word == "-t" || word == "--device" || word.starts_with("--device=") ||
           word == "--verbose" || word == "--trace" || word == "--json" || word == "--version" ||
           word == "-V" ||
           (word.size() > 1 && word.find_first_not_of('v', 1) == std::string::npos &&
            word[0] == '-');
}

std::string overview_help(const CLI::App& global) {
    std::ostringstream out;
    std::string help = global.help();
    // CLI11 knows no commands here, so its usage line is replaced by the real one.
    const std::string generic_usage = "Usage: " + std::string(kProgram) + " [OPTIONS]";
    // If the expected line is not in CLI11's text, the help is printed with the usage line it has.
    if (const std::size_t at = help.find(generic_usage); at != std::string::npos) {
        help.replace(at, generic_usage.size(), std::string(kUsage));
    }
    out << help
        << "\nCommands (several may follow one another; they run in order and "
           "the run stops at the first failure; a unique prefix names a command, e.g. "
           "rew, stat):\n";
    constexpr std::size_t kSummaryColumn = 36;
    for (const CommandDefinition& definition : kCommands) {
        std::string synopsis = "  " + std::string(definition.name);
        for (const std::string_view alias : definition.aliases)
            synopsis += ", " + std::string(alias);
        for (const Positional& p : definition.positionals) {
            synopsis += p.required ? " " + std::string(p.name) : " [" + std::string(p.name) + "]";
        }
        if ((definition.extras & kBlockSizeOption) != 0) synopsis += " [--block-size SIZE]";
        if ((definition.extras & kCreateOptions) != 0) synopsis += " --capacity SIZE [...]";
        // Pads to a fixed column: "  rewind" is 8 characters and gets 28 spaces. A synopsis that
        // reaches the column still gets one, so that it does not run into the summary.
        const std::size_t pad =
            synopsis.size() < kSummaryColumn ? kSummaryColumn - synopsis.size() : 1;
        out << synopsis << std::string(pad, ' ') << definition.summary << '\n';
    }
    out << "\nDevices: " << devices::served_forms()
        << ". Without -f: $TAPE, else the default emulated cartridge "
           "$XDG_DATA_HOME/zrt/default.zrt (made, 1 GiB, on first use).\n"
        << "Numbers: decimal digits with an optional k, M or G suffix (x1024); a leading + "
           "is taken ('fsf +1' is 'fsf 1'), a negative number is refused. Partitions count "
           "from 0.\n"
        << "'" << kProgram << " COMMAND --help' shows a command's arguments and options.\n"
        << "Exit status: 0 done, 1 bad input (nothing was sent), 2 a failed operation.\n";
    return out.str();
}

// One command's words, parsed by its own CLI11 app. A `--help` prints its help.
std::variant<Command, HelpShown, BadInput> parse_one(const CommandDefinition& definition,
                                                     std::string_view shown,
                                                     std::span<const std::string> words) {
    // Declared before the app, which writes into it.
    RawArguments raw;
    std::unique_ptr<CLI::App> app = make_command_app(definition, shown, raw);
    // An argument that looks like a negative number is a positional, to be refused with a
    // clear message, not an unknown short option: "--" before it ends the options.
    std::vector<std::string> forward;
    bool options_ended = false;
    // Starts at 1 because words[0] is the command itself.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool negative_number =
            word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
        // A negative number right after an option is left as that option's value: in "--block-size
        // -5" a "--" in between would cut the option off from it.
        const bool after_option = !forward.empty() && forward.back().starts_with("-");
        // "fsf -3" is passed on as "--" and "-3", so that the number reaches COUNT and is refused
        // there by its range. One "--" is enough, since it ends the options for all the words
        // after it.
        if (negative_number && !options_ended && !after_option) {
            forward.emplace_back("--");
            options_ended = true;
        }
        // Caught here because CLI11 would only call it unknown, while the user needs to know that
        // it has to move to the front.
        if (is_global_option(word)) {
            return BadInput{"the option " + word + " goes before the first command: write " +
                            std::string(kProgram) + " " + std::string(kGlobalSynopsis)};
        }
        forward.push_back(word);
    }
    // CLI11's parse of a vector takes the words from its back, so they are handed over in reverse
    // order.
    std::vector<std::string> reversed(forward.rbegin(), forward.rend());
    const std::string see_help = "; see '" + command_title(shown) + " --help'";
    // Words the command does not know are then collected instead of thrown as an error, which lets
    // the messages below tell an unknown option from a stray word.
    app->allow_extras();
    // The handler for help has to come first: CLI11 derives CallForHelp from ParseError, and the
    // general handler would turn a request for help into bad input.
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app->help();
        return HelpShown{};
    } catch (const CLI::ParseError& e) {
        return BadInput{std::string(definition.name) + ": " + e.what() + see_help};
    }
    std::vector<std::string> extras = app->remaining();
    // CLI11 hands back the "--" that ended the options among the extras.
    std::erase(extras, "--");
    // One leftover word is enough to refuse the command, and only the first is named.
    if (!extras.empty()) {
        const std::string& word = extras.front();
        if (word.starts_with("-") && word != "-") {
            return BadInput{std::string(definition.name) + ": unknown option '" + word + "'" +
                            see_help};
        }
        return BadInput{"'" + word + "' is neither an argument of " + std::string(definition.name) +
                        " nor a command" + see_help + " and '" + std::string(kProgram) +
                        " --help'"};
    }
    for (std::size_t i = 0; i < definition.positionals.size(); ++i) {
        // Has to come between the parse and finish_command, which decides by these flags whether a
        // default applies. The names are the ones make_command_app registered, so the lookup finds
        // them.
        raw.given[i] = app->get_option(std::string(definition.positionals[i].name))->count() > 0;
    }
    Result<Command> command = finish_command(definition, raw, joined(words));
    if (!command) {
        return BadInput{std::string(definition.name) + ": " + command.error().message};
    }
    return std::move(command.value());
}

}  // namespace

namespace {

// Whether the global options ask for JSON: bad input is then reported as a JSON document too.
bool json_asked(std::span<const std::string> args) {
    // Works on the raw words, because the parse may have failed before it stored any option. In
    // "-f tape --json fsf x" the device is skipped, --json is found and the answer is true.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--json") return true;
        if (word == "-f" || word == "-t" || word == "--device") {
            // Skips the option's value, which could otherwise be taken for the first command and
            // end the search, or for --json itself.
            ++i;
        } else if (!word.starts_with("-")) {
            // The first word that is no option starts the commands, and a --json after that is not
            // a global option.
            return false;
        }
    }
    return false;
}

// Takes its own copy of the words, since it reverses them in place; the caller still needs them in
// order for json_asked.
ParsedCommandLine parse_words(std::vector<std::string> args) {
    Invocation invocation;
    CLI::App global(
        "zrt-mt: control a KAVRO ZRT tape drive, as mt does: an emulated drive, "
        "one over iSCSI, or one attached to this machine.",
        std::string(kProgram));
    // Makes CLI11 stop at the first word it does not know and leave it and all that follow
    // unparsed: of "-v fsf 2 rewind" it takes -v, and the other three words remain for the loop
    // below.
    global.prefix_command();
    std::string device;
    global.add_option("-f,-t,--device", device,
                      "the device: " + devices::served_forms() +
                          " (sim: an emulated cartridge image); default: $TAPE, else the "
                          "default emulated cartridge");
    global.add_flag("-v,--verbose,--trace", invocation.options.trace,
                    "print every command sent and its outcome on stderr; twice (-vv): with "
                    "sense bytes; three times: with the data bytes");
    global.add_flag("--json", invocation.options.json, "print the results as one JSON document");
    bool version = false;
    global.add_flag("-V,--version", version, "print the version and stop");

    std::reverse(args.begin(), args.end());
    // Both special handlers have to stand before the one for ParseError, from which CLI11 derives
    // CallForHelp and ArgumentMismatch.
    try {
        global.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::cout << overview_help(global);
        return HelpShown{};
    } catch (const CLI::ArgumentMismatch&) {
        // -t was zrt-mt's trace before it named the device, as mt-st's -t does.
        return BadInput{
            "the device is named more than once (-f and -t both name it): the trace "
            "is -v or --trace; see '" +
            std::string(kProgram) + " --help'"};
    } catch (const CLI::ParseError& e) {
        return BadInput{std::string(e.what()) + "; see '" + std::string(kProgram) + " --help'"};
    }
    // Decided before the commands are looked at, so --version beside a command prints the version
    // and runs nothing. HelpShown tells the caller that the answer has already been printed.
    if (version) {
        std::cout << kProgram << " " << ZRT_VERSION << "\n";
        return HelpShown{};
    }
    // Asks whether the option was given, not whether the text is empty: without it the device
    // stays unset and the defaults apply, while an explicit empty name is passed on.
    if (global.count("--device") > 0) {
        // "-t -f ADDRESS" from before -t named the device: the device is not an option.
        if (device.starts_with("-")) {
            return BadInput{"-f and -t take the device, not '" + device +
                            "': the trace is -v "
                            "or --trace; see '" +
                            std::string(kProgram) + " --help'"};
        }
        invocation.options.device = device;
    }

    // Has to live through the loop, because the spans given to parse_one point into it.
    const std::vector<std::string> rest = global.remaining();
    if (rest.empty()) {
        return BadInput{"no command given: write " + std::string(kProgram) + " " +
                        std::string(kGlobalSynopsis) + "; see '" + std::string(kProgram) +
                        " --help' for the commands"};
    }
    std::size_t i = 0;
    // Each turn resolves the word at i as a command, finds how far its arguments reach, parses
    // them and jumps to the end. The extent is at least the command word, so i always grows.
    while (i < rest.size()) {
        const CommandWord word = resolve_command(rest[i]);
        if (word.definition == nullptr) {
            if (is_help_word(rest[i])) {
                std::cout << overview_help(global);
                return HelpShown{};
            }
            if (!word.matches.empty()) {
                return BadInput{"'" + rest[i] + "' is ambiguous: it begins " +
                                candidates(word.matches) + "; write more of the command"};
            }
            // The global parse stops at an option it does not know, which therefore turns up as
            // the first remaining word.
            if (i == 0 && rest[i].starts_with("-")) {
                return BadInput{"unknown option '" + rest[i] + "'; see '" + std::string(kProgram) +
                                " --help'"};
            }
            // A word left over after a complete command, as the 5 in "rewind 5": the message names
            // the command before it. The list cannot be empty here, since each earlier turn added
            // at least one step.
            if (i > 0) {
                const std::string& before = invocation.commands.back().text;
                const std::string name = before.substr(0, before.find(' '));
                return BadInput{"'" + rest[i] + "' is neither an argument of " + name +
                                " nor a command; see '" + command_title(name) + " --help' and '" +
                                std::string(kProgram) + " --help'"};
            }
            return BadInput{"unknown command '" + rest[i] + "'; see '" + std::string(kProgram) +
                            " --help' for the commands"};
        }
        const std::size_t end = command_extent(*word.definition, rest, i);
        std::variant<Command, HelpShown, BadInput> one =
            parse_one(*word.definition, word.shown, std::span(rest).subspan(i, end - i));
        // Help for one command ends the whole line, and the commands before it are not run either,
        // because nothing runs until the line has been parsed to its end.
        if (std::holds_alternative<HelpShown>(one)) return HelpShown{};
        if (auto* bad = std::get_if<BadInput>(&one)) return std::move(*bad);
        // Comes after the parse, so that --help still works for a refused command and mistakes in
        // its arguments are reported first.
        if (!word.definition->refusal.empty()) {
            return BadInput{std::string(word.definition->name) + ": " +
                            std::string(word.definition->refusal)};
        }
        Command& command = std::get<Command>(one);
        // Commands may follow create, but none may come before it.
        if (command.kind == CommandKind::Create && !invocation.commands.empty()) {
            return BadInput{"create must come first, before the drive is opened: write " +
                            std::string(kProgram) + " -f sim:PATH create --capacity SIZE [...]"};
        }
        // Tests both orders: a repair after some other command, and any command after a repair,
        // which is then the first in the list.
        if ((command.kind == CommandKind::Repair && !invocation.commands.empty()) ||
            (!invocation.commands.empty() &&
             invocation.commands.front().kind == CommandKind::Repair)) {
            return BadInput{"repair runs alone, without the drive: write " + std::string(kProgram) +
                            " -f sim:PATH repair NEW"};
        }
        // The command is moved from here on; one typed command may add two entries to the list.
        append_steps(word.definition->form, std::move(command), invocation.commands);
        i = end;
    }
    // Done once all commands are known. The data read and the JSON document would otherwise be
    // mixed on the same stream; FILE left out counts as standard output here, since finish_command
    // has filled it in.
    if (invocation.options.json) {
        for (const Command& command : invocation.commands) {
            if (command.kind == CommandKind::Read && command.file == kStandardStream) {
                return BadInput{
                    "read to standard output cannot be combined with --json, which "
                    "prints on standard output: read into a FILE"};
            }
        }
    }
    return invocation;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    // Drops the program's name; with argc 0 the min keeps the start from passing the end, and the
    // list is empty.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    ParsedCommandLine parsed = parse_words(args);
    // The parse gives back either an invocation or an error, so for bad input the wish for JSON
    // has to be worked out again from the words and put into the error.
    if (auto* bad = std::get_if<BadInput>(&parsed)) bad->json = json_asked(args);
    return parsed;
}

}  // namespace zrt::mt
