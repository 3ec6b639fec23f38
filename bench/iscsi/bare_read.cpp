// The baseline of zrt-mt's read over iSCSI: bare libiscsi rewinds and READ(6)s variable blocks
// with a buffer of their size until the first command that is not GOOD (the filemark or the
// end of data), writing the blocks to standard output. The bytes read go to standard error.
//   bare_read iscsi://HOST[:PORT]/IQN/LUN BLOCK_BYTES
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/iscsi/bare_session.h"
#include "scsi/codes.h"

namespace {

bool write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_read iscsi://HOST[:PORT]/IQN/LUN BLOCK_BYTES\n");
        return 1;
    }
    const zrt::Result<zrt::iscsi::Address> address = zrt::iscsi::parse_address(argv[1]);
    const unsigned long block = std::strtoul(argv[2], nullptr, 10);
    if (!address || block == 0 || block > 0xFFFFFF) {
        std::fprintf(stderr, "bare_read: bad address or block size\n");
        return 1;
    }
    zrt::bench::BareSession session;
    if (!session.open(*address)) {
        std::fprintf(stderr, "bare_read: cannot log in to %s\n", argv[1]);
        return 2;
    }
    if (session.run(zrt::cdb::rewind(false), SCSI_XFER_NONE, nullptr, 0) != 0) {
        std::fprintf(stderr, "bare_read: REWIND failed\n");
        return 2;
    }
    std::vector<std::uint8_t> buffer(block);
    const zrt::cdb::Cdb6 read6 = zrt::cdb::read6(false, static_cast<std::uint32_t>(block));
    unsigned long long bytes = 0;
    while (session.run(read6, SCSI_XFER_READ, buffer.data(), buffer.size()) == 0) {
        if (!write_all(buffer.data(), buffer.size())) return 2;
        bytes += buffer.size();
    }
    std::fprintf(stderr, "%llu\n", bytes);
    return 0;
}
