// The target core's objects zrt-target sets up in configfs: a TCMU backstore for each drive,
// and on request a tcm_loop LUN for each (the local kernel's /dev/stN, /dev/nstN, /dev/sgN) or
// an iSCSI target portal with a LUN for each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/credentials.h"
#include "tcmu/configfs.h"
#include "tcmu/names.h"
#include "transport/result.h"

namespace zrt::tcmu {

struct Backstore {
    unsigned hba = 0;  // the TCMU HBA: core/user_HBA
    std::string name;
    std::filesystem::path path(const std::filesystem::path& root = kConfigfsTarget) const;
};

struct BackstoreSettings {
    std::uint64_t size_bytes = 0;
    // How long the kernel waits for an answer before it fails a command; the kernel's default
    // when not given.
    std::optional<unsigned> command_timeout_seconds;
};

// Makes and enables a backstore (core/user_HBA/NAME), which makes its UIO device.
Status create_backstore(ConfigfsChanges& changes, const Backstore& backstore,
                        const BackstoreSettings& settings);
// Takes a backstore someone else made: it is enabled and of this handler's kind, and commands
// an earlier server left unanswered in its ring are failed by the kernel, never replayed.
Status take_backstore(const Backstore& backstore);

// The local SCSI devices the kernel made for one LUN.
struct LocalDevice {
    std::string scsi_address;  // H:C:T:L
    std::string tape;          // stN (the rewinding node; nstN is the other)
    std::string generic;       // sgN
};

// Wires the backstores to a new tcm_loop target as LUNs 0, 1, ..., and waits (up to `wait`,
// or until `give_up` says so) for the kernel to attach each as a tape.
Result<std::vector<LocalDevice>> wire_loopback(ConfigfsChanges& changes,
                                               std::span<const Backstore> backstores,
                                               std::chrono::milliseconds wait,
                                               const std::function<bool()>& give_up);

struct IscsiSettings {
    std::string target_name;  // the target's IQN
    Portal portal;
    std::vector<std::string> initiators;  // the initiators let in; none: any, with CHAP only
};

// Whether an iSCSI target can be set up so: an initiator list or CHAP, and CHAP text that
// configfs takes.
Status check_iscsi(const IscsiSettings& settings, const std::optional<iscsi::Credentials>& chap);

// Wires the backstores to a new iSCSI target as LUNs 0, 1, ... behind one portal. With
// credentials, initiators log in with CHAP; any initiator may log in only with CHAP.
Status wire_iscsi(ConfigfsChanges& changes, std::span<const Backstore> backstores,
                  const IscsiSettings& settings, const std::optional<iscsi::Credentials>& chap);

}  // namespace zrt::tcmu
