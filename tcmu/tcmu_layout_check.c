/* Builds only where tcmu/tcmu_layout.h agrees with the kernel's linux/target_core_user.h. */
#include <linux/target_core_user.h>
#include <stddef.h>

#include "tcmu/tcmu_layout.h"

/* Both sides are cast to long because one is an enumerator and the other may be an enumerator, a
   macro or a size_t from offsetof. A mismatch stops the build, and #ours puts the name of the
   wrong constant in the message. */
#define SAME(ours, theirs) _Static_assert((long)(ours) == (long)(theirs), #ours " is not " #theirs)

SAME(ZRT_TCMU_MAILBOX_VERSION_OFFSET, offsetof(struct tcmu_mailbox, version));
SAME(ZRT_TCMU_MAILBOX_FLAGS_OFFSET, offsetof(struct tcmu_mailbox, flags));
SAME(ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET, offsetof(struct tcmu_mailbox, cmdr_off));
SAME(ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET, offsetof(struct tcmu_mailbox, cmdr_size));
SAME(ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET, offsetof(struct tcmu_mailbox, cmd_head));
/* cmd_head ends at byte 16 but cmd_tail stands at 64, so the gap between them is part of the
   layout. */
SAME(ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET, offsetof(struct tcmu_mailbox, cmd_tail));
SAME(ZRT_TCMU_MAILBOX_VERSION, TCMU_MAILBOX_VERSION);
SAME(ZRT_TCMU_MAILBOX_FLAG_CAP_READ_LEN, TCMU_MAILBOX_FLAG_CAP_READ_LEN);

SAME(ZRT_TCMU_HDR_LENGTH, sizeof(struct tcmu_cmd_entry_hdr));
SAME(ZRT_TCMU_HDR_CMD_ID_OFFSET, offsetof(struct tcmu_cmd_entry_hdr, cmd_id));
SAME(ZRT_TCMU_HDR_UFLAGS_OFFSET, offsetof(struct tcmu_cmd_entry_hdr, uflags));
SAME(ZRT_TCMU_OP_MASK, TCMU_OP_MASK);
SAME(ZRT_TCMU_OP_PAD, TCMU_OP_PAD);
SAME(ZRT_TCMU_OP_CMD, TCMU_OP_CMD);
SAME(ZRT_TCMU_OP_TMR, TCMU_OP_TMR);
SAME(ZRT_TCMU_UFLAG_UNKNOWN_OP, TCMU_UFLAG_UNKNOWN_OP);
SAME(ZRT_TCMU_UFLAG_READ_LEN, TCMU_UFLAG_READ_LEN);
SAME(ZRT_TCMU_OP_ALIGN_SIZE, TCMU_OP_ALIGN_SIZE);

/* Request and response overlay each other: iov_cnt and scsi_status are both at offset 8. Whatever
   is needed from the request must be read before the response is written over it. */
SAME(ZRT_TCMU_REQ_IOV_CNT_OFFSET, offsetof(struct tcmu_cmd_entry, req.iov_cnt));
SAME(ZRT_TCMU_REQ_IOV_BIDI_CNT_OFFSET, offsetof(struct tcmu_cmd_entry, req.iov_bidi_cnt));
SAME(ZRT_TCMU_REQ_IOV_DIF_CNT_OFFSET, offsetof(struct tcmu_cmd_entry, req.iov_dif_cnt));
SAME(ZRT_TCMU_REQ_CDB_OFF_OFFSET, offsetof(struct tcmu_cmd_entry, req.cdb_off));
/* The iovecs follow the fixed part of the request, 16 bytes each: the third begins at 48 + 2 * 16
   = 80. */
SAME(ZRT_TCMU_REQ_IOV_OFFSET, offsetof(struct tcmu_cmd_entry, req.iov));
SAME(ZRT_TCMU_IOVEC_LENGTH, sizeof(struct iovec));
SAME(ZRT_TCMU_IOVEC_BASE_OFFSET, offsetof(struct iovec, iov_base));
SAME(ZRT_TCMU_IOVEC_LEN_OFFSET, offsetof(struct iovec, iov_len));

SAME(ZRT_TCMU_RSP_SCSI_STATUS_OFFSET, offsetof(struct tcmu_cmd_entry, rsp.scsi_status));
SAME(ZRT_TCMU_RSP_READ_LEN_OFFSET, offsetof(struct tcmu_cmd_entry, rsp.read_len));
SAME(ZRT_TCMU_RSP_SENSE_OFFSET, offsetof(struct tcmu_cmd_entry, rsp.sense_buffer));
SAME(ZRT_TCMU_SENSE_BUFFERSIZE, TCMU_SENSE_BUFFERSIZE);
/* The sense buffer ends the entry: 16 + 96 = 112. */
SAME(ZRT_TCMU_CMD_ENTRY_LENGTH, sizeof(struct tcmu_cmd_entry));
