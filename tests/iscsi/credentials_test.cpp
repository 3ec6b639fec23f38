#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "iscsi/credentials.h"

namespace zrt::iscsi {
namespace {

constexpr const char* kPassword = "s3cret-Pa55";

using Variables = std::map<std::string, std::string>;

EnvironmentLookup lookup_in(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

class CredentialsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zrt-credentials-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path write(const std::string& text, mode_t mode = 0600) {
        const std::filesystem::path path = directory_ / "credentials";
        std::filesystem::remove(path);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::filesystem::path directory_;
};

struct FileContent {
    const char* name;
    std::string text;
    bool accepted;
    const char* message_part;  // for a refused file; the password for an accepted one
};

class CredentialsFileContent : public CredentialsFile,
                               public ::testing::WithParamInterface<FileContent> {};

TEST_P(CredentialsFileContent, IsParsedStrictlyAndNeverEchoed) {
    const FileContent& c = GetParam();
    const Result<Credentials> read = read_credentials_file(write(c.text));
    if (c.accepted) {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->username, "operator");
        EXPECT_STREQ(read->password.c_str(), c.message_part);
    } else {
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(c.message_part), std::string::npos)
            << read.error().message;
        EXPECT_EQ(read.error().message.find("s3cret"), std::string::npos) << read.error().message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, CredentialsFileContent,
    ::testing::Values(
        FileContent{"Plain", "username=operator\npassword=s3cret-Pa55\n", true, kPassword},
        FileContent{"CommentsBlankLinesCrlfNoFinalNewline",
                    "# tape library\r\n\r\nusername=operator\r\npassword=s3cret-Pa55", true,
                    kPassword},
        FileContent{"EqualsInsidePassword", "username=operator\npassword=s3=cret=\n", true,
                    "s3=cret="},
        FileContent{"NoPassword", "username=operator\n", false, "both"},
        FileContent{"NoUsername", "password=s3cret-Pa55\n", false, "both"},
        FileContent{"UnknownKeyHoldingTheSecret", "username=operator\ns3cret-Pa55\n", false,
                    "line 2"},
        FileContent{"MisspelledKey", "username=operator\npasswd=s3cret-Pa55\n", false, "line 2"},
        FileContent{"EmptyPassword", "username=operator\npassword=\n", false, "empty"},
        FileContent{"SecondPassword", "username=operator\npassword=a\npassword=s3cret-Pa55\n",
                    false, "second password"},
        FileContent{"TooLarge",
                    "username=operator\npassword=s3cret-Pa55\n# " + std::string(5000, 'x') + "\n",
                    false, "too large"}),
    [](const auto& test) { return std::string(test.param.name); });

struct FileMode {
    mode_t mode;
    bool accepted;
};

class CredentialsFileMode : public CredentialsFile,
                            public ::testing::WithParamInterface<FileMode> {};

TEST_P(CredentialsFileMode, OnlyTheOwnerMayHaveAccess) {
    const Result<Credentials> read =
        read_credentials_file(write("username=operator\npassword=s3cret-Pa55\n", GetParam().mode));
    EXPECT_EQ(read.has_value(), GetParam().accepted)
        << std::oct << GetParam().mode << (read ? "" : ": " + read.error().message);
    if (!read) {
        EXPECT_NE(read.error().message.find("chmod 600"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CredentialsFileMode,
                         ::testing::Values(FileMode{0600, true}, FileMode{0400, true},
                                           FileMode{0700, true}, FileMode{0640, false},
                                           FileMode{0620, false}, FileMode{0604, false},
                                           FileMode{0602, false}, FileMode{0601, false}));

TEST_F(CredentialsFile, OnlyARegularFileOfThisUserIsRead) {
    EXPECT_NE(read_credentials_file(directory_ / "missing").error().message.find("cannot open"),
              std::string::npos);
    EXPECT_NE(read_credentials_file(directory_).error().message.find("not a regular file"),
              std::string::npos);
    // A FIFO must be refused, not wait for a writer.
    const std::filesystem::path fifo = directory_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(read_credentials_file(fifo).error().message.find("not a regular file"),
              std::string::npos);

    if (geteuid() == 0) {
        const std::filesystem::path foreign = write("username=operator\npassword=s3cret-Pa55\n");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_NE(read_credentials_file(foreign).error().message.find("not owned"),
                  std::string::npos);
    }
}

struct EnvironmentCase {
    const char* name;
    Variables variables;
    bool accepted;
    bool has_credentials;
    const char* message_part;
};

class CredentialsFromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(CredentialsFromEnvironment, NeedBothHalvesAndOneSource) {
    const EnvironmentCase& c = GetParam();
    const Result<std::optional<Credentials>> loaded = load_credentials(lookup_in(c.variables));
    ASSERT_EQ(loaded.has_value(), c.accepted) << (loaded ? "" : loaded.error().message);
    if (c.accepted) {
        ASSERT_EQ(loaded->has_value(), c.has_credentials);
        if (c.has_credentials) {
            EXPECT_EQ((*loaded)->username, "operator");
            EXPECT_STREQ((*loaded)->password.c_str(), kPassword);
        }
    } else {
        EXPECT_NE(loaded.error().message.find(c.message_part), std::string::npos)
            << loaded.error().message;
        EXPECT_EQ(loaded.error().message.find("s3cret"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, CredentialsFromEnvironment,
    ::testing::Values(
        EnvironmentCase{"None", {}, true, false, ""},
        EnvironmentCase{"Both",
                        {{kChapUsernameVariable, "operator"}, {kChapPasswordVariable, kPassword}},
                        true,
                        true,
                        ""},
        EnvironmentCase{"UsernameOnly",
                        {{kChapUsernameVariable, "operator"}},
                        false,
                        false,
                        "both"},
        EnvironmentCase{"PasswordOnly", {{kChapPasswordVariable, kPassword}}, false, false, "both"},
        EnvironmentCase{"EmptyPassword",
                        {{kChapUsernameVariable, "operator"}, {kChapPasswordVariable, ""}},
                        false,
                        false,
                        "non-empty"},
        EnvironmentCase{"VariablesAndFile",
                        {{kChapUsernameVariable, "operator"},
                         {kChapPasswordVariable, kPassword},
                         {kCredentialsFileVariable, "/nonexistent"}},
                        false,
                        false,
                        "set only one"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CredentialsFile, IsFoundThroughItsVariable) {
    const Variables variables{
        {kCredentialsFileVariable, write("username=operator\npassword=s3cret-Pa55\n").string()}};
    const Result<std::optional<Credentials>> loaded = load_credentials(lookup_in(variables));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    EXPECT_STREQ((*loaded)->password.c_str(), kPassword);

    const Variables open_to_others{
        {kCredentialsFileVariable,
         write("username=operator\npassword=s3cret-Pa55\n", 0644).string()}};
    EXPECT_FALSE(load_credentials(lookup_in(open_to_others)));
}

}  // namespace
}  // namespace zrt::iscsi
