// The real clients against zrt-rmt through the stand-in for rsh, each scenario checked byte for
// byte, and the protocol's own client for what the real ones cannot show.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mtio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/rmt/client_fixture.h"

namespace zrt::rmt::test {
namespace {

constexpr std::size_t kTarRecord = 10240;

class RmtClients : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = scratch_.make_cartridge("t.zrt");
        for (int i = 1; i <= 3; ++i) {
            scratch_.write_file(
                scratch_.dir() / ("in" + std::to_string(i)) / "data",
                pattern_bytes(50'000 * static_cast<std::size_t>(i) + 7, static_cast<unsigned>(i)));
        }
    }
    std::string tape(bool rewinding = false) const {
        return std::string("localhost:") + (rewinding ? "sim:" : "nsim:") + image_.string();
    }
    Ran tar(const std::string& arguments, bool rewinding = false) const {
        return scratch_.shell("tar --rsh-command=\"$RSH\" --rmt-command=/usr/sbin/rmt " +
                              arguments + " -f " + tape(rewinding));
    }
    Ran mt(const std::string& command) const {
        return scratch_.shell("mt-gnu --rsh-command=\"$RSH\" -f " + tape() + " " + command);
    }
    // The tape's files as zrt-mt reads them from the beginning, each up to its filemark.
    std::vector<std::string> tape_files(int count) const {
        std::vector<std::string> files;
        const Ran rewound = scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() + " rewind");
        EXPECT_EQ(rewound.exit_code, 0) << rewound.err;
        for (int i = 0; i < count; ++i) {
            const Ran read = scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() + " read f");
            EXPECT_EQ(read.exit_code, 0) << read.err;
            files.push_back(scratch_.read_file(scratch_.dir() / "f"));
        }
        return files;
    }

    Scratch scratch_;
    std::filesystem::path image_;
};

TEST_F(RmtClients, TarWritesThreeTapeFilesAndReadsTheSecondBackAfterFsf) {
    for (int i = 1; i <= 3; ++i) {
        const Ran written = tar("-c -C in" + std::to_string(i) + " data");
        ASSERT_EQ(written.exit_code, 0) << written.err;
    }
    // Three tape files of whole tar records, each ended by its filemark.
    const std::vector<std::string> files = tape_files(3);
    for (const std::string& file : files) EXPECT_EQ(file.size() % kTarRecord, 0u);

    ASSERT_EQ(mt("rewind").exit_code, 0);
    const Ran spaced = mt("fsf 1");
    ASSERT_EQ(spaced.exit_code, 0) << spaced.err;
    std::filesystem::create_directories(scratch_.dir() / "out2");
    const Ran second = tar("-x -C out2");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out2/data"),
              scratch_.read_file(scratch_.dir() / "in2/data"));
    EXPECT_EQ(files[1].substr(0, 4), "data") << "the tar header of the second archive";
}

// An archive tar made on a pipe, written by zrt-mt: its default 64 KiB blocks are more than
// the 10240 bytes tar asks for with its defaults, and tar refuses the tape ("Cannot allocate
// memory"); write --tar writes tar's records, which it reads with its defaults.
TEST_F(RmtClients, TarReadsWithItsDefaultsAnArchiveZrtMtWroteWithTar) {
    scratch_.write_file(scratch_.dir() / "in1" / "more", pattern_bytes(300'000, 9));
    const std::string write =
        "tar -cf - -C in1 . | \"$ZRT_MT\" -f sim:" + image_.string() + " rewind write - ";
    const Ran plain = scratch_.shell(write + "weof");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // tar gives up without waiting for the server, which closes the drive after it: the next
    // run would find the image busy, so the test waits for the server to let go of it.
    const Ran refused =
        scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() +
                       " rewind >/dev/null && tar --rsh-command=\"$RSH\" "
                       "--rmt-command=/usr/sbin/rmt -t -f " +
                       tape() + "; status=$?; flock " + image_.string() + " true; exit $status");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Cannot allocate memory"), std::string::npos) << refused.err;

    const Ran written = scratch_.shell(write + "--tar weof");
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_NE(written.err.find("(variable, largest 10240)"), std::string::npos) << written.err;
    const Ran rewound = scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() + " rewind");
    ASSERT_EQ(rewound.exit_code, 0) << rewound.err;
    std::filesystem::create_directories(scratch_.dir() / "out1");
    const Ran read = tar("-x -C out1");
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out1/more"),
              scratch_.read_file(scratch_.dir() / "in1/more"));
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out1/data"),
              scratch_.read_file(scratch_.dir() / "in1/data"));
}

// A multi-volume archive over small cartridges: each volume ends at the early warning, where
// the records tar still sends and the closing filemark fit, and every file reads back whole.
TEST_F(RmtClients, TarSpansSmallCartridges) {
    std::vector<std::filesystem::path> images;
    std::string volumes;
    for (const char* name : {"v1.zrt", "v2.zrt", "v3.zrt"}) {
        images.push_back(scratch_.make_cartridge(name, "10M"));
        volumes += " -f localhost:nsim:" + images.back().string();
    }
    constexpr int kFiles = 15;
    for (int i = 1; i <= kFiles; ++i) {
        scratch_.write_file(scratch_.dir() / "big" / ("f" + std::to_string(i)),
                            pattern_bytes(1'000'000, static_cast<unsigned>(10 + i)));
    }
    // Records of 1 MiB, the largest block the drive takes.
    const std::string tar_command =
        "tar --rsh-command=\"$RSH\" --rmt-command=/usr/sbin/rmt -M -b 2048";
    const Ran written = scratch_.shell(tar_command + " -c -C big ." + volumes + " </dev/null");
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_GT(std::filesystem::file_size(images[1]), 1'000'000u) << "a second volume was written";
    for (const auto& image : images) {
        ASSERT_EQ(scratch_.shell("\"$ZRT_MT\" -f sim:" + image.string() + " rewind").exit_code, 0);
    }
    std::filesystem::create_directories(scratch_.dir() / "back");
    const Ran read = scratch_.shell(tar_command + " -x -C back" + volumes + " </dev/null");
    ASSERT_EQ(read.exit_code, 0) << read.err;
    for (int i = 1; i <= kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(scratch_.read_file(scratch_.dir() / "back" / name),
                  scratch_.read_file(scratch_.dir() / "big" / name))
            << name;
    }
}

TEST_F(RmtClients, StatusShowsTheFileAndBlockNumbers) {
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(tar("-c -C in" + std::to_string(i) + " data").exit_code, 0);
    ASSERT_EQ(mt("rewind").exit_code, 0);
    ASSERT_EQ(mt("fsf 1").exit_code, 0);

    // mt-gnu (cpio 2.13) takes at most 8 bytes of status: the size of struct mtop, not of
    // struct mtget. A client that does takes the whole record.
    const Ran status = mt("status");
    if (status.exit_code == 0) {
        EXPECT_NE(status.out.find("file number = 1"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("block number = 0"), std::string::npos) << status.out;
    } else {
        EXPECT_NE(status.err.find("Value too large"), std::string::npos) << status.err;
    }

    // The counts carry over from the connection that left the drive there. mt-gnu gave up
    // without closing: its server may still be closing the drive when it has exited.
    Server server(scratch_);
    Answer opened;
    for (int attempt = 0; attempt < 50; ++attempt) {
        opened = server.request("Onsim:" + image_.string() + "\n0 O_RDONLY\n");
        if (opened.ok || opened.error != EBUSY) break;
        ::usleep(100'000);
    }
    ASSERT_TRUE(opened.ok) << opened.message;
    const auto record = [&] {
        const Answer answer = server.request("S", true);
        EXPECT_TRUE(answer.ok) << answer.message;
        struct mtget got {};
        EXPECT_EQ(answer.data.size(), sizeof got);
        std::memcpy(&got, answer.data.data(), std::min(answer.data.size(), sizeof got));
        return got;
    };
    struct mtget at = record();
    EXPECT_EQ(at.mt_fileno, 1);
    EXPECT_EQ(at.mt_blkno, 0);
    EXPECT_NE(at.mt_gstat & 0x01000000L, 0) << "online";
    EXPECT_EQ(at.mt_gstat & 0x40000000L, 0) << "not at the beginning";
    ASSERT_EQ(server.request("R10240\n", true).value, 10240);
    ASSERT_EQ(server.request("R10240\n", true).value, 10240);
    at = record();
    EXPECT_EQ(at.mt_fileno, 1);
    EXPECT_EQ(at.mt_blkno, 2);
    EXPECT_EQ(server.request("sF").value, 1);
    EXPECT_EQ(server.request("sB").value, 2);
    ASSERT_TRUE(server.request("I6\n1\n").ok);  // MTREW
    at = record();
    EXPECT_EQ(at.mt_fileno, 0);
    EXPECT_EQ(at.mt_blkno, 0);
    EXPECT_NE(at.mt_gstat & 0x40000000L, 0) << "at the beginning";
    ASSERT_TRUE(server.request("I1\n2\n").ok);  // MTFSF 2
    at = record();
    EXPECT_EQ(at.mt_fileno, 2);
    EXPECT_NE(at.mt_gstat & 0x80000000L, 0) << "past a filemark";
    EXPECT_TRUE(server.request("C\n").ok);
}

TEST_F(RmtClients, CpioWritesAndReadsAnArchive) {
    const Ran written =
        scratch_.shell("cd in2 && echo data | cpio -o --quiet --rsh-command=\"$RSH\" -F " + tape());
    ASSERT_EQ(written.exit_code, 0) << written.err;
    std::filesystem::create_directories(scratch_.dir() / "out");
    ASSERT_EQ(mt("rewind").exit_code, 0);
    const Ran read =
        scratch_.shell("cd out && cpio -i --quiet --rsh-command=\"$RSH\" -F " + tape());
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out/data"),
              scratch_.read_file(scratch_.dir() / "in2/data"));
}

TEST_F(RmtClients, TheRewindingNameRewindsAtClose) {
    ASSERT_EQ(tar("-c -C in1 data", true).exit_code, 0);
    // Rewound: the archive lists again from the same name...
    const Ran listed = tar("-t", true);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "data\n");
    // ...while the non-rewinding name stays after the file it wrote.
    ASSERT_EQ(tar("-c -C in2 data").exit_code, 0);
    Server server(scratch_);
    ASSERT_TRUE(server.request("Onsim:" + image_.string() + "\n0\n").ok);
    EXPECT_EQ(server.request("sF").value, 1);
    EXPECT_EQ(server.request("R10240\n", true).value, 0) << "at the end of the data";
}

TEST_F(RmtClients, ServesNoPathOutsideTheAllowedPlaces) {
    const std::filesystem::path outside =
        std::filesystem::temp_directory_path() / ("zrt-rmt-outside-" + std::to_string(::getpid()));
    scratch_.write_file(outside, "keep");
    std::filesystem::create_symlink(outside, scratch_.dir() / "link.zrt");
    const std::string home = scratch_.dir().string();
    struct Case {
        std::string device;
        std::string words;
    };
    const std::vector<Case> cases = {
        {home + "/plain.tar", "not a device address"},
        {"nsim:" + outside.string(), "outside the places"},
        {"nsim:" + home + "/../" + outside.filename().string(), "outside the places"},
        {"nsim:" + home + "/link.zrt", "link.zrt' (which resolves to '" +
                                           std::filesystem::canonical(outside).string() +
                                           "') is reached through a symbolic link"},
        {"nsim:/etc/passwd", "outside the places"},
        {"nsim:" + home + "/missing.zrt", "no cartridge image"},
        {"/dev/null", "not a SCSI generic"},  // a node, but no drive's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const Ran refused = scratch_.shell(
            "tar --rsh-command=\"$RSH\" -c -C in1 -f localhost:" + c.device + " data");
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_NE(refused.err.find(c.words), std::string::npos) << refused.err;
    }
    EXPECT_EQ(scratch_.read_file(outside), "keep");
    std::filesystem::remove(outside);
    EXPECT_FALSE(std::filesystem::exists(scratch_.dir() / "plain.tar"));
    EXPECT_FALSE(std::filesystem::exists(scratch_.dir() / "missing.zrt"));
}

class RmtServer : public RmtClients {
protected:
    std::string open(const std::string& flags = "1 O_WRONLY") const {
        return "Onsim:" + image_.string() + "\n" + flags + "\n";
    }
};

TEST_F(RmtServer, AnswersBadRequestsAndStaysInStep) {
    Server server(scratch_);
    struct Case {
        std::string request;
        int error;
    };
    const std::vector<Case> before_open = {
        {"W5\nhello", EBADF}, {"S", EBADF},        {"Q\n", EINVAL},
        {"Rlots\n", EINVAL},  {"I1\nx\n", EINVAL}, {"O/etc/passwd\n0\n", ENXIO},
    };
    for (const Case& c : before_open) {
        SCOPED_TRACE(c.request);
        const Answer answer = server.request(c.request);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.error) << answer.message;
    }
    ASSERT_TRUE(server.request(open()).ok);
    // A record too large for a block is refused and its data dropped as it comes.
    const std::string huge(16 * 1024 * 1024, 'x');
    server.send("W16777216\n");
    server.send(huge);
    const Answer too_large = server.answer();
    EXPECT_EQ(too_large.error, EINVAL) << too_large.message;
    EXPECT_EQ(server.request("W5\nhello").value, 5);
    // A second open while a file is being written is refused; the file stays open.
    const Answer second = server.request(open());
    EXPECT_EQ(second.error, EBUSY) << second.message;
    EXPECT_EQ(server.request("I99\n1\n").error, ENOTTY);
    EXPECT_EQ(server.request("I1\n-1\n").error, EINVAL);
    EXPECT_EQ(server.request("L5\n0\n").error, ESPIPE);
    EXPECT_EQ(server.request("L0\n0\n").value, 0);
    EXPECT_EQ(server.request("V1\n").value, 1);
    EXPECT_EQ(server.request("W3\nabc").value, 3);
    ASSERT_TRUE(server.request("C\n").ok);
    EXPECT_EQ(tape_files(1).front(), "helloabc");
}

TEST_F(RmtServer, TheLogShowsRequestsButNoDataOrPasswords) {
    const Ran ran =
        scratch_.shell("printf 'Oniscsi://op:Pw-s3cret@127.0.0.1:1/iqn.x/1\\n0\\nO" +
                       image_.string() + "\\n0\\nOnsim:" + image_.string() +
                       "\\n1\\nW10\\nDATA-BYTESC\\n' | \"$ZRT_RMT\" -vv --allow \"$HOME\"");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find("A10\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find("W 10"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("Write(6)"), std::string::npos) << "the drive's commands at -vv";
    for (const char* secret : {"s3cret", "Pw-", "DATA-BYTES"}) {
        EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ran.err.find(secret), std::string::npos) << secret << ": " << ran.err;
    }
}

TEST_F(RmtServer, FixedBlockRecordsAreWholeBlocks) {
    Server server(scratch_);
    ASSERT_TRUE(server.request(open("2 O_RDWR")).ok);
    ASSERT_TRUE(server.request("I20\n512\n").ok);  // MTSETBLK 512
    const Answer partial = server.request("W100\n" + std::string(100, 'p'));
    EXPECT_EQ(partial.error, EINVAL) << partial.message;
    const std::string blocks = pattern_bytes(1024, 9);
    EXPECT_EQ(server.request("W1024\n" + blocks).value, 1024);
    EXPECT_EQ(server.request("sB").value, 2);
    ASSERT_TRUE(server.request("I6\n1\n").ok);  // the rewind ends the file with a filemark
    EXPECT_EQ(server.request("R100\n").error, EINVAL);
    EXPECT_EQ(server.request("R1536\n", true).data, blocks);
    EXPECT_EQ(server.request("R512\n", true).value, 0) << "the filemark after the data";
    // A record larger than one command carries goes as several, block for block.
    const std::string large = pattern_bytes(1 << 20, 10);
    EXPECT_EQ(server.request("W1048576\n" + large).value, 1 << 20);
    EXPECT_EQ(server.request("sB").value, 2048);
    ASSERT_TRUE(server.request("I2\n1\n").ok);  // bsf: the file gets its mark, then back
    ASSERT_TRUE(server.request("I1\n1\n").ok);  // over it and forward again
    ASSERT_TRUE(server.request("I2\n1\n").ok);
    ASSERT_TRUE(server.request("I10\n1\n").ok);  // bsfm: the start of the large file
    EXPECT_EQ(server.request("R1572864\n", true).data, large);
    ASSERT_TRUE(server.request("I20\n0\n").ok);
    ASSERT_TRUE(server.request("C\n").ok);
}

TEST_F(RmtServer, AWriteStoppedByTheClientEndsTheFile) {
    // However the connection ends, the records taken are one tape file with its filemark, and
    // a record cut short is not written at all.
    struct Case {
        const char* how;
        int signal;  // 0: the input ends
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{{"end of input", 0, 0},
                                           {"SIGHUP", SIGHUP, 128 + SIGHUP},
                                           {"SIGTERM", SIGTERM, 128 + SIGTERM},
                                           {"SIGINT", SIGINT, 128 + SIGINT}}) {
        SCOPED_TRACE(c.how);
        {
            Server server(scratch_);
            ASSERT_TRUE(server.request(open()).ok);
            ASSERT_TRUE(server.request("I6\n1\n").ok);
            EXPECT_EQ(server.request("W4\nfirs").value, 4);
            EXPECT_EQ(server.request("W6\nsecond").value, 6);
            server.send("W100\nonly part of a record");
            if (c.signal != 0) {
                server.signal(c.signal);
            } else {
                server.close_input();
            }
            EXPECT_EQ(server.wait(), c.exit_code);
        }
        EXPECT_EQ(tape_files(1).front(), "firssecond");
        const Ran after =
            scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() + " rewind fsf 1 read -");
        EXPECT_NE(after.exit_code, 0) << "nothing after the filemark: " << after.out;
    }
    // A client that stops reading: the reply cannot go (EPIPE, SIGPIPE ignored), and the
    // session ends as closing ends it.
    {
        Server server(scratch_);
        ASSERT_TRUE(server.request(open()).ok);
        ASSERT_TRUE(server.request("I6\n1\n").ok);
        EXPECT_EQ(server.request("W4\ngone").value, 4);
        server.close_output();
        server.send("S");
        EXPECT_EQ(server.wait(), 0);
    }
    EXPECT_EQ(tape_files(1).front(), "gone");
}

// A client that opens and goes silent holds the drive only until the idle time-out: then the
// file written is closed with its filemark, as at the end of input (a record cut short is not
// written), and the next client gets the drive. A client that keeps asking is not cut off.
TEST_F(RmtServer, ASilentClientLetsTheDriveGoAfterTheIdleTimeOut) {
    {
        Server busy(scratch_, {"--idle-timeout", "2"});
        ASSERT_TRUE(busy.request(open()).ok);
        for (int i = 0; i < 5; ++i) {  // 2.5 s of requests, each well within the time-out
            EXPECT_EQ(busy.request("W4\nbusy").value, 4);
            ::usleep(500'000);
        }
        EXPECT_TRUE(busy.request("C\n").ok);
    }
    Server silent(scratch_, {"--idle-timeout", "1"});
    ASSERT_TRUE(silent.request(open()).ok);
    ASSERT_TRUE(silent.request("I6\n1\n").ok);
    EXPECT_EQ(silent.request("W6\nsilent").value, 6);
    silent.send("W100\nonly part of a record");
    Server next(scratch_);
    Answer opened;
    for (int attempt = 0; attempt < 100; ++attempt) {  // up to 10 s
        opened = next.request(open("0 O_RDONLY"));
        if (opened.ok || opened.error != EBUSY) break;
        // Busy meanwhile, and said so of the image by its own name.
        EXPECT_NE(opened.message.find(image_.string() + " is busy"), std::string::npos)
            << opened.message;
        ::usleep(100'000);
    }
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(silent.wait(), 1) << "a session the server ended is not a clean end";
    EXPECT_TRUE(next.request("C\n").ok);
    EXPECT_EQ(tape_files(1).front(), "silent");
    const Ran after =
        scratch_.shell("\"$ZRT_MT\" -f sim:" + image_.string() + " rewind fsf 1 read -");
    EXPECT_NE(after.exit_code, 0) << "nothing after the filemark: " << after.out;
}

TEST_F(RmtServer, WritesWaitForThePositionAfterTheDriveWasReset) {
    ASSERT_EQ(tar("-c -C in1 data").exit_code, 0);
    {
        // A server killed while writing: the drive comes back as after a power cycle, at the
        // beginning of the tape.
        Server server(scratch_);
        ASSERT_TRUE(server.request(open()).ok);
        EXPECT_EQ(server.request("W5\nlost?").value, 5);
        server.signal(SIGKILL);
        EXPECT_EQ(server.wait(), 128 + SIGKILL);
    }
    const Ran refused = tar("-c -C in2 data");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("position it first"), std::string::npos) << refused.err;
    // Reading is not refused, and the first archive is still whole.
    const Ran listed = tar("-t");
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "data\n");

    Server server(scratch_);
    ASSERT_TRUE(server.request(open()).ok);
    EXPECT_EQ(server.request("W5\nagain").error, EIO);
    ASSERT_TRUE(server.request("I12\n1\n").ok);  // MTEOM: the client chose where to write
    EXPECT_EQ(server.request("W5\nafter").value, 5);
    ASSERT_TRUE(server.request("C\n").ok);
    const std::vector<std::string> files = tape_files(1);
    std::filesystem::create_directories(scratch_.dir() / "check");
    scratch_.write_file(scratch_.dir() / "check.tar", files.front());
    const Ran check = scratch_.shell("tar -x -C check -f check.tar");
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "check/data"),
              scratch_.read_file(scratch_.dir() / "in1/data"));
}

}  // namespace
}  // namespace zrt::rmt::test

namespace zrt::rmt::test {
namespace {

// One request of a scripted session and what it must answer: the value (or errno) and, after
// it, the file and block numbers struct mtget carries.
struct Step {
    std::string request;
    std::int64_t value = 0;  // the reply's value when `error` is 0
    int error = 0;
    std::int32_t file = 0;
    std::int32_t block = 0;
};

class RmtOperations : public RmtServer {
protected:
    void run(Server& server, const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.request);
            const Answer answer = server.request(step.request, step.request.starts_with("R"));
            if (step.error == 0) {
                ASSERT_TRUE(answer.ok) << answer.message;
                EXPECT_EQ(answer.value, step.value);
            } else {
                EXPECT_EQ(answer.error, step.error) << answer.message;
            }
            EXPECT_EQ(server.request("sF").value, step.file);
            EXPECT_EQ(server.request("sB").value, step.block);
        }
    }
};

TEST_F(RmtOperations, PositionMarksAndCountsAsATapeDevice) {
    Server server(scratch_);
    ASSERT_TRUE(server.request(open("2 O_RDWR")).ok);
    run(server,
        {
            {"W5\naaaaa", 5, 0, 0, 1},
            {"W5\nbbbbb", 5, 0, 0, 2},
            {"I5\n1\n", 0, 0, 1, 0},  // weof: file 0 is blocks 0-1 and the mark at 2
            {"W3\nccc", 3, 0, 1, 1},
            {"I5\n1\n", 0, 0, 2, 0},   // file 1: block 3, mark at 4
            {"I6\n1\n", 0, 0, 0, 0},   // rewind
            {"I1\n2\n", 0, 0, 2, 0},   // fsf 2
            {"I23\n1\n", 5, 0, 2, 0},  // tell: the drive's logical block
            {"I2\n1\n", 0, 0, 1, -1},  // bsf: before the mark ending file 1
            {"I10\n1\n", 0, 0, 1, 0},  // bsfm: back over file 0's mark and forward: file 1's start
            {"R10\n", 3, 0, 1, 1},
            {"I4\n1\n", 0, 0, 1, 0},       // bsr
            {"I3\n5\n", 0, EIO, 2, 0},     // fsr into the mark: it is passed, as a tape device does
            {"I11\n1\n", 0, EIO, -1, -1},  // fsfm past the last file: the end of data
            {"I22\n1\n", 0, 0, -1, -1},    // seek
            {"R10\n", 5, 0, -1, -1},
            {"I12\n1\n", 0, 0, -1, -1},      // eom
            {"I27\n1\n", 0, 0, -1, 0},       // a setmark: blocks count from it, the file stays
            {"I28\n1\n", 0, 0, -1, 0},       // lock
            {"I29\n1\n", 0, 0, -1, 0},       // unlock
            {"I9\n1\n", 0, ENOTTY, -1, 0},   // retension
            {"I25\n1\n", 0, ENOTTY, -1, 0},  // space over setmarks
            {"I24\n1\n", 0, ENOTTY, -1, 0},  // set density
            {"I32\n2\n", 0, EINVAL, -1, 0},  // compression takes 0 or 1
            {"I20\n16777216\n", 0, EINVAL, -1, 0},
            {"I6\n1\n", 0, 0, 0, 0},
            {"R10\n", 5, 0, 0, 1},
            {"I13\n1\n", 0, 0, 0, 1},    // erase to the end from block 1
            {"R10\n", 0, 0, 0, 1},       // the end of the data reads as the end of a file once,
            {"R10\n", 0, EIO, 0, 1},     // then as the error it is
            {"I31\n1\n", 0, 0, -1, -1},  // unload
            {"W2\nzz", 0, ENOMEDIUM, -1, -1},  // the cartridge is out
            {"I30\n1\n", 0, 0, 0, 0},          // load
            {"R10\n", 5, 0, 0, 1},
        });
    EXPECT_TRUE(server.request("C\n").ok);
    EXPECT_EQ(tape_files(1).front(), "aaaaa");
}

TEST_F(RmtOperations, RefusalsNameTheOperationAsTheClientsDo) {
    Server server(scratch_);
    ASSERT_TRUE(server.request(open("O_RDWR")).ok);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"I9\n1\n", "MTRETEN (9) is not one this drive serves"},
        {"I32\n2\n", "MTCOMPRESSION (32): the count 2 is out of range"},
        {"I99\n1\n", "operation 99 is not one this drive serves"},
        {"i1\n1\n", "extended operation 1 (no cache) is not one this drive serves"},
    };
    for (const auto& [request, words] : cases) {
        SCOPED_TRACE(request);
        const Answer refused = server.request(request);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.message.find(words), std::string::npos) << refused.message;
    }
}

TEST_F(RmtOperations, PartitionsCompressionAndReadOnlyOpens) {
    Server server(scratch_);
    ASSERT_TRUE(server.request(open("O_RDWR")).ok);
    EXPECT_NE(server.request("I33\n1\n").error, 0) << "one partition yet";
    run(server,
        {
            {"I6\n1\n", 0, 0, 0, 0},
            {"W4\nlost", 4, 0, 0, 1},
            {"I34\n20\n", 0, 0, 0, 0},  // two partitions, the second of 20 MB: the tape is erased
            {"I33\n1\n", 0, 0, 0, 0},
            {"W5\npart1", 5, 0, 0, 1},
            {"I33\n0\n", 0, 0, 0, 0},  // the file in partition 1 got its filemark on leaving
            {"R10\n", 0, 0, 0, 0},     // partition 0 is blank
            {"I33\n1\n", 0, 0, 0, 0},
            {"R10\n", 5, 0, 0, 1},
            {"R10\n", 0, 0, 1, 0},
            {"I34\n70000\n", 0, EINVAL, 1, 0},
        });
    const Answer compression = server.request("I32\n1\n");
    EXPECT_TRUE(compression.ok || compression.error == EIO) << compression.message;
    EXPECT_TRUE(server.request("I32\n0\n").ok);
    ASSERT_TRUE(server.request("C\n").ok);

    ASSERT_TRUE(server.request(open("0 O_RDONLY")).ok);
    for (const char* refused : {"W2\nno", "I5\n1\n", "I13\n0\n", "I34\n0\n", "I27\n1\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(server.request(refused).error, EBADF);
    }
    EXPECT_TRUE(server.request("C\n").ok);
    EXPECT_EQ(server.request("C\n").error, EBADF) << "nothing open";
}

TEST_F(RmtOperations, EarlyWarningStopsWritesAndTheFileStillCloses) {
    const std::filesystem::path small = scratch_.make_cartridge("small.zrt", "9M");
    Server server(scratch_);
    ASSERT_TRUE(server.request("Onsim:" + small.string() + "\n1\n").ok);
    const std::string record = pattern_bytes(16384, 5);
    std::size_t acknowledged = 0;
    Answer answer;
    for (int i = 0; i < 400; ++i) {
        answer = server.request("W16384\n" + record);
        if (!answer.ok) break;
        ASSERT_EQ(answer.value, 16384);
        ++acknowledged;
    }
    EXPECT_EQ(answer.error, ENOSPC) << answer.message;
    EXPECT_GT(acknowledged, 10u);
    const struct mtget warned = [&] {
        const Answer status = server.request("S", true);
        struct mtget got {};
        std::memcpy(&got, status.data.data(), std::min(status.data.size(), sizeof got));
        return got;
    }();
    EXPECT_NE(warned.mt_gstat & 0x20000000L, 0) << "EOT";
    ASSERT_TRUE(server.request("C\n").ok) << "the closing filemark fits";
    const Ran read = scratch_.shell("\"$ZRT_MT\" -f sim:" + small.string() + " rewind read f");
    ASSERT_EQ(read.exit_code, 0) << read.err;
    std::string expected;
    for (std::size_t i = 0; i < acknowledged; ++i) expected += record;
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "f"), expected);
}

}  // namespace
}  // namespace zrt::rmt::test
