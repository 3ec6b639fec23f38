// CHAP credentials for an iSCSI login: from libiscsi's environment variables or from a file
// readable by the user only. The password is never printed, logged or put in an error message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace zrt::iscsi {

inline constexpr const char* kChapUsernameVariable = "LIBISCSI_CHAP_USERNAME";
inline constexpr const char* kChapPasswordVariable = "LIBISCSI_CHAP_PASSWORD";
// Path of a credentials file: lines "username=NAME" and "password=SECRET"; blank lines and
// lines starting with '#' are ignored.
inline constexpr const char* kCredentialsFileVariable = "ZRT_ISCSI_CREDENTIALS";

// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;
EnvironmentLookup process_environment();

// A password held in memory that is wiped when it goes away; it has no way to be printed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // A NUL-terminated view for the one call that hands the password to libiscsi.
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }

private:
    void wipe();
    std::string text_;
};

struct Credentials {
    std::string username;
    Secret password;
};

// While one lives the process dumps no core, since a dump would hold the secret in use: it is
// made undumpable (PR_SET_DUMPABLE 0) and its core size limit is 0. When the last one goes, what
// the first found is put back, unless a secret that stays in memory (one the process
// environment holds) asked for the process to stay so.
class NoCoreDumps {
public:
    NoCoreDumps();
    ~NoCoreDumps();
    NoCoreDumps(const NoCoreDumps&) = delete;
    NoCoreDumps& operator=(const NoCoreDumps&) = delete;

    // The secret outlives this guard: the process stays undumpable for the rest of its life.
    static void for_the_life_of_the_process();
};

// When the process environment holds a CHAP password (LIBISCSI_CHAP_PASSWORD), it is in memory
// for the life of the process: from then on the process dumps no core. A program that may
// reach iSCSI calls this first thing.
void protect_environment_secret();

// No credentials (nullopt) when neither the variables nor the file are set. Both at once, a
// half-given pair, or a file that is not a regular file of this user without group or other
// permission bits, is an error.
Result<std::optional<Credentials>> load_credentials(const EnvironmentLookup& lookup);

// Reads and checks a credentials file (see kCredentialsFileVariable).
Result<Credentials> read_credentials_file(const std::filesystem::path& path);

}  // namespace zrt::iscsi
