// Every prefix that named a command before mt-st's later commands came (fsfm, rewoffl,
// densities...) still names it, in-process: the names of the first commands are written here
// as they were, so a command added later cannot take one of their prefixes unnoticed.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mt/command.h"

namespace zrt::mt {
namespace {

// Several names may share a kind, as eod and eom do, so the tests compare kinds and use the name
// only in failure messages.
struct FirstName {
    std::string name;
    CommandKind kind;
    std::vector<std::string> arguments;  // what makes it a whole command line
};

const std::vector<FirstName>& first_names() {
    // Built on the first call and kept for the whole run: named_before hands out pointers into
    // this table, so it must not become a local copy.
    static const std::vector<FirstName> names = {
        {"create", CommandKind::Create, {"--capacity", "1G"}},
        {"status", CommandKind::Status, {}},
        {"rewind", CommandKind::Rewind, {}},
        {"fsf", CommandKind::ForwardFiles, {}},
        {"bsf", CommandKind::BackFiles, {}},
        {"fsr", CommandKind::ForwardRecords, {}},
        {"bsr", CommandKind::BackRecords, {}},
        {"eod", CommandKind::EndOfData, {}},
        {"eom", CommandKind::EndOfData, {}},
        {"seek", CommandKind::Seek, {"0"}},
        {"tell", CommandKind::Tell, {}},
        {"load", CommandKind::Load, {}},
        {"unload", CommandKind::Unload, {}},
        {"offline", CommandKind::Unload, {}},
        {"eject", CommandKind::Unload, {}},
        {"lock", CommandKind::Lock, {}},
        {"unlock", CommandKind::Unlock, {}},
        {"erase", CommandKind::Erase, {}},
        {"weof", CommandKind::WriteFilemarks, {}},
        {"eof", CommandKind::WriteFilemarks, {}},
        {"wset", CommandKind::WriteSetmarks, {}},
        {"setblk", CommandKind::SetBlockSize, {"0"}},
        {"compression", CommandKind::Compression, {"on"}},
        {"setmarks", CommandKind::ReportSetmarks, {"on"}},
        {"mkpartition", CommandKind::MakePartitions, {}},
        {"drvparams", CommandKind::DriveParameters, {}},
        {"mediaparams", CommandKind::MediaParameters, {}},
        {"mediatypes", CommandKind::MediaTypes, {}},
        {"write", CommandKind::Write, {"-"}},
        {"read", CommandKind::Read, {"-"}},
        {"errstat", CommandKind::ErrorStatus, {}},
        {"repair", CommandKind::Repair, {"new.zrt"}},
    };
    return names;
}

// The command `word` named among the first commands: null when it began none or several.
const FirstName* named_before(const std::string& word) {
    // The last match so far. "e" meets eod and eom, both EndOfData, and goes on; then eject, an
    // Unload, makes it ambiguous and the result null.
    const FirstName* found = nullptr;
    for (const FirstName& first : first_names()) {
        if (!first.name.starts_with(word)) continue;
        // A whole name settles the search at once. No name in this table begins another, so the
        // order of the rows does not change the result.
        if (first.name == word) return &first;
        if (found != nullptr && found->kind != first.kind) return nullptr;
        found = &first;
    }
    return found;
}

// Runs the real parser on one command line, with "zrt-mt" in the program's place. argv only
// borrows the characters of `word` and `arguments`, which both outlive the call.
std::variant<Invocation, HelpShown, BadInput> parse(const std::string& word,
                                                    const std::vector<std::string>& arguments) {
    std::vector<const char*> argv = {"zrt-mt", word.c_str()};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(Prefixes, NameWhatTheyNamedBeforeTheLaterCommands) {
    for (const FirstName& first : first_names()) {
        // Goes from the first letter to the whole name, so the full spelling is checked too.
        for (std::size_t length = 1; length <= first.name.size(); ++length) {
            const std::string prefix = first.name.substr(0, length);
            const FirstName* before = named_before(prefix);
            // A prefix that was ambiguous, or named another command's kind first, has no single
            // meaning to keep; the ambiguous ones are the next test's matter.
            if (before == nullptr) continue;
            // The arguments are those of the command the prefix names: "cr" is parsed with
            // --capacity 1G, so a refusal means the prefix was lost, not that an operand was
            // missing.
            const auto parsed = parse(prefix, before->arguments);
            const auto* invocation = std::get_if<Invocation>(&parsed);
            // Fatal, because the kind check below dereferences the pointer.
            ASSERT_NE(invocation, nullptr)
                << "'" << prefix << "' no longer names " << before->name << ": "
                << (std::holds_alternative<BadInput>(parsed) ? std::get<BadInput>(parsed).message
                                                             : std::string("help shown"));
            EXPECT_EQ(invocation->commands.front().kind, before->kind)
                << "'" << prefix << "' no longer names " << before->name;
        }
    }
}

// A prefix that began several of the first commands still does, naming only them.
TEST(Prefixes, ThatWereAmbiguousStillAre) {
    // No arguments are needed here: the word itself must be refused, and the message checked below
    // shows that ambiguity was the reason.
    for (const std::string prefix : {"e", "fs", "bs", "se", "m", "u", "r", "l"}) {
        const auto parsed = parse(prefix, {});
        ASSERT_TRUE(std::holds_alternative<BadInput>(parsed)) << prefix;
        const std::string& message = std::get<BadInput>(parsed).message;
        EXPECT_NE(message.find("'" + prefix + "' is ambiguous"), std::string::npos) << message;
        // "fs" also begins fsfm, yet the message must not offer it. Searching for the longer name
        // still lets the message list fsf.
        for (const std::string later : {"fsfm", "bsfm", "setpartition", "setdensity", "rewoffl"}) {
            EXPECT_EQ(message.find(later), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace zrt::mt
