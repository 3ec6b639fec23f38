/* The TCMU shared memory as linux/target_core_user.h lays it out, in a form C++ can include:
 * the kernel's header is C only (it converts integers to enums and defines struct iovec
 * again). tcmu_layout_check.c holds every value against the kernel's header when it builds. */
#ifndef ZRT_TARGET_TCMU_LAYOUT_H
#define ZRT_TARGET_TCMU_LAYOUT_H

enum zrt_tcmu_layout {
    /* struct tcmu_mailbox */
    ZRT_TCMU_MAILBOX_VERSION_OFFSET = 0,
    ZRT_TCMU_MAILBOX_FLAGS_OFFSET = 2,
    ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET = 4,
    ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET = 8,
    ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET = 12,
    ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET = 64,
    ZRT_TCMU_MAILBOX_VERSION = 2,
    ZRT_TCMU_MAILBOX_FLAG_CAP_READ_LEN = 1 << 1,

    /* struct tcmu_cmd_entry_hdr */
    ZRT_TCMU_HDR_LENGTH = 8,
    ZRT_TCMU_HDR_CMD_ID_OFFSET = 4,
    ZRT_TCMU_HDR_UFLAGS_OFFSET = 7,
    ZRT_TCMU_OP_MASK = 0x7,
    ZRT_TCMU_OP_PAD = 0,
    ZRT_TCMU_OP_CMD = 1,
    ZRT_TCMU_OP_TMR = 2,
    ZRT_TCMU_UFLAG_UNKNOWN_OP = 0x1,
    ZRT_TCMU_UFLAG_READ_LEN = 0x2,
    ZRT_TCMU_OP_ALIGN_SIZE = 8,

    /* struct tcmu_cmd_entry: the request */
    ZRT_TCMU_REQ_IOV_CNT_OFFSET = 8,
    ZRT_TCMU_REQ_IOV_BIDI_CNT_OFFSET = 12,
    ZRT_TCMU_REQ_IOV_DIF_CNT_OFFSET = 16,
    ZRT_TCMU_REQ_CDB_OFF_OFFSET = 24,
    ZRT_TCMU_REQ_IOV_OFFSET = 48,
    /* struct iovec, whose iov_base the kernel sets to an offset into the region */
    ZRT_TCMU_IOVEC_LENGTH = 16,
    ZRT_TCMU_IOVEC_BASE_OFFSET = 0,
    ZRT_TCMU_IOVEC_LEN_OFFSET = 8,

    /* struct tcmu_cmd_entry: the response, in the same place */
    ZRT_TCMU_RSP_SCSI_STATUS_OFFSET = 8,
    ZRT_TCMU_RSP_READ_LEN_OFFSET = 12,
    ZRT_TCMU_RSP_SENSE_OFFSET = 16,
    ZRT_TCMU_SENSE_BUFFERSIZE = 96,
    ZRT_TCMU_CMD_ENTRY_LENGTH = 112
};

#endif
