// The pass-through transport when the kernel times a command out or will not send it, or the
// device is gone: what it reports, and whether later commands are sent. This
// program puts its own libsgutils2 calls in place of the library's (the node is /dev/null, and
// each call reports what the test scripts), so it is a program of its own.
#include <fcntl.h>
#include <unistd.h>

#include <scsi/sg_pt.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sg/sg_transport.h"
#include "scsi/cdb.h"

namespace {

// What do_scsi_pt reports for the next command, and how many commands reached it.
int next_start = 0;
int passed_to_the_kernel = 0;
int dummy_object = 0;

}  // namespace

extern "C" {

int scsi_pt_open_flags(const char*, int, int) { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
int scsi_pt_close_device(int fd) { return ::close(fd); }
sg_pt_base* construct_scsi_pt_obj_with_fd(int, int) {
    return reinterpret_cast<sg_pt_base*>(&dummy_object);
}
void destruct_scsi_pt_obj(sg_pt_base*) {}
void clear_scsi_pt_obj(sg_pt_base*) {}
void set_scsi_pt_cdb(sg_pt_base*, const uint8_t*, int) {}
void set_scsi_pt_sense(sg_pt_base*, uint8_t*, int) {}
void set_scsi_pt_data_in(sg_pt_base*, uint8_t*, int) {}
void set_scsi_pt_data_out(sg_pt_base*, const uint8_t*, int) {}
int do_scsi_pt(sg_pt_base*, int, int, int) {
    ++passed_to_the_kernel;
    return next_start;
}
int get_scsi_pt_result_category(const sg_pt_base*) { return SCSI_PT_RESULT_GOOD; }
int get_scsi_pt_os_err(const sg_pt_base*) { return 0; }
int get_scsi_pt_transport_err(const sg_pt_base*) { return 0; }
int get_scsi_pt_status_response(const sg_pt_base*) { return 0; }
int get_scsi_pt_sense_len(const sg_pt_base*) { return 0; }
int get_scsi_pt_resid(const sg_pt_base*) { return 0; }

}  // extern "C"

namespace zrt::sg {
namespace {

ScsiOutcome inquiry(Transport& transport) {
    const auto cdb = cdb::inquiry(36);
    std::vector<std::uint8_t> data(36);
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    return transport.execute(
        {.cdb = cdb, .direction = DataDirection::In, .data = data, .timeout_seconds = 30}, sense);
}

struct Case {
    const char* name;
    int start;  // what do_scsi_pt reports for the command
    TransportResult first;
    TransportResult next;  // the next command, which the kernel would answer
    int next_passed;       // whether that one reaches the kernel
};

TEST(PassThroughFaults, ATimeOutEndsTheSessionACommandNotSentDoesNot) {
    const Case cases[] = {
        // The kernel aborted the command and may have reset the drive: nothing more is sent.
        {"KernelTimeOut", SCSI_PT_DO_TIMEOUT, TransportResult::Timeout, TransportResult::DeviceLost,
         0},
        {"NotSent", SCSI_PT_DO_BAD_PARAMS, TransportResult::NotSent, TransportResult::Delivered, 1},
        {"TooLarge", -EINVAL, TransportResult::NotSent, TransportResult::Delivered, 1},
        {"DeviceGone", -ENODEV, TransportResult::DeviceLost, TransportResult::DeviceLost, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::unique_ptr<Transport>> opened =
            open_node(DeviceNode{"/dev/sg-test", NodeKind::Generic, "sg-test"});
        ASSERT_TRUE(opened) << opened.error().message;
        next_start = c.start;
        passed_to_the_kernel = 0;
        const ScsiOutcome first = inquiry(**opened);
        EXPECT_EQ(first.transport, c.first);
        EXPECT_EQ(first.residual, 36u) << "nothing is known to have moved";
        next_start = 0;
        EXPECT_EQ(inquiry(**opened).transport, c.next);
        EXPECT_EQ(passed_to_the_kernel, 1 + c.next_passed);
    }
}

}  // namespace
}  // namespace zrt::sg
