/*
 * Builds the target core's objects from directories, links and attribute writes made through
 * ConfigfsChanges, which records how to take them back. Backstores come first, since the fabrics
 * link to their directories; wire_loopback and wire_iscsi then share link_luns, where a
 * backstore's place in the span is its LUN number. A step that fails returns at once and leaves
 * what was made before it to the caller's ConfigfsChanges. take_backstore records nothing, so
 * undoing never removes an adopted backstore.
 */
#include "tcmu/fabric.h"

#include <random>
#include <thread>


namespace zrt::tcmu {
namespace {

namespace fs = std::filesystem;

// The handler kind a backstore's configuration names, and so its UIO device.
constexpr std::string_view kSubtype = "zrt";
constexpr std::string_view kTargetPortalGroup = "tpgt_1";
// LIO's own IEEE company identifier, which tcm_loop names its ports under.
constexpr std::string_view kLoopbackNaaPrefix = "naa.5001405";
// The prefix has 7 hexadecimal digits after "naa."; 9 more make the 16 of a 64-bit name.
constexpr std::size_t kLoopbackNaaRandomDigits = 9;
// The longest CHAP name and secret the kernel's iSCSI target takes.
constexpr std::size_t kMaximumChapLength = 255;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string lun_directory(std::size_t lun) { return "lun_" + std::to_string(lun); }

// Drawn once for the target port and once for the initiator side of the nexus. Nine digits give
// 16^9, about 68.7 billion, names; if the target's were taken, make_directory would report it as
// existing rather than share it.
std::string random_naa() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string name(kLoopbackNaaPrefix);
    for (std::size_t i = 0; i < kLoopbackNaaRandomDigits; ++i)
        name += "0123456789abcdef"[digit(random)];
    return name;
}

// Two backstores give lun/lun_0 and lun/lun_1, each holding a link named after its backstore. The
// link is recorded after its directory and so removed before it, as configfs does not remove a
// directory that still links to another.
Status link_luns(ConfigfsChanges& changes, const fs::path& tpg,
                 std::span<const Backstore> backstores) {
    for (std::size_t lun = 0; lun < backstores.size(); ++lun) {
        const fs::path directory = tpg / "lun" / lun_directory(lun);
        if (auto made = changes.make_directory(directory); !made) return made;
        if (auto linked = changes.link(backstores[lun].path(), directory / backstores[lun].name);
            !linked) {
            return linked;
        }
    }
    return ok();
}

// The first entry of a sysfs directory, or nothing yet.
std::optional<std::string> only_entry(const fs::path& directory) {
    // The error_code form turns a missing directory into an empty range instead of an exception,
    // so the polling caller just sees nothing yet.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        return entry.path().filename().string();
    }
    return std::nullopt;
}

Status check_chap_text(const iscsi::Credentials& chap) {
    // The view ends at the first NUL, as does the text set_chap writes through c_str(), so the
    // length checked is the length written. 255 characters pass and 256 are refused.
    const std::string_view password(chap.password.c_str());
    const auto bad = [](std::string_view text) {
        return text.empty() || text.size() > kMaximumChapLength ||
               text.find_first_of("\n\r") != std::string_view::npos;
    };
    if (bad(chap.username) || bad(password)) {
        return Error{"the CHAP user name and secret are each 1 to 255 characters on one line"};
    }
    return ok();
}

Status set_chap(ConfigfsChanges& changes, const fs::path& auth, const iscsi::Credentials& chap) {
    // Neither write gives an undo value, so no copy of the secret is put in the list of changes.
    if (auto written = changes.write(auth / "userid", chap.username); !written) return written;
    // Never put in a message: write_attribute names only the path when it fails.
    return changes.write(auth / "password", chap.password.c_str());
}

}  // namespace

fs::path Backstore::path(const fs::path& root) const {
    return root / "core" / ("user_" + std::to_string(hba)) / name;
}

Status create_backstore(ConfigfsChanges& changes, const Backstore& backstore,
                        const BackstoreSettings& settings) {
    const fs::path path = backstore.path();
    if (!fs::exists(fs::path(kConfigfsTarget) / "core")) {
        return Error{std::string(kConfigfsTarget) +
                     "/core is missing: mount configfs and load target_core_user"};
    }
    // The HBA directory may hold other backstores, so it is made as a shared one; the backstore's
    // own must be new.
    if (auto made = changes.make_directory(path.parent_path(), true); !made) return made;
    if (auto made = changes.make_directory(path); !made) return made;
    // A backstore named tape0 gets dev_config=zrt/tape0. Configuration and size go to control
    // before enable is written, since the kernel sets the device up from them at that point.
    const std::string config = "dev_config=" + std::string(kSubtype) + "/" + backstore.name;
    if (auto written = changes.write(path / "control", config); !written) return written;
    if (auto written =
            changes.write(path / "control", "dev_size=" + std::to_string(settings.size_bytes));
        !written) {
        return written;
    }
    if (settings.command_timeout_seconds) {
        if (auto written = changes.write(path / "attrib" / "cmd_time_out",
                                         std::to_string(*settings.command_timeout_seconds));
            !written) {
            return written;
        }
    }
    return changes.write(path / "enable", "1");
}

Status take_backstore(const Backstore& backstore) {
    const fs::path path = backstore.path();
    const auto enabled = read_attribute(path / "enable");
    if (!enabled) return Error{"no backstore " + path.string() + ": " + enabled.error().message};
    if (*enabled != "1") return Error{"backstore " + path.string() + " is not enabled"};
    // Entries left between cmd_tail and cmd_head may have been carried out already: a WRITE
    // done twice would record its block twice.
    return write_attribute(path / "action" / "reset_ring", "1");
}

Result<std::vector<LocalDevice>> wire_loopback(ConfigfsChanges& changes,
                                               std::span<const Backstore> backstores,
                                               std::chrono::milliseconds wait,
                                               const std::function<bool()>& give_up) {
    const fs::path fabric = fs::path(kConfigfsTarget) / "loopback";
    if (auto made = changes.make_directory(fabric, true); !made) {
        return Error{made.error().message + " (is tcm_loop loaded?)"};
    }
    const fs::path tpg = fabric / random_naa() / kTargetPortalGroup;
    if (auto made = changes.make_directory(tpg.parent_path()); !made) return made.error();
    if (auto made = changes.make_directory(tpg); !made) return made.error();
    // The I_T nexus first: tcm_loop adds each LUN's SCSI device as it is linked, and the
    // kernel's first commands to it fail without a nexus.
    if (auto written = changes.write(tpg / "nexus", random_naa()); !written) return written.error();
    if (auto linked = link_luns(changes, tpg, backstores); !linked) return linked.error();

    // The address holds host, channel and target. If it reads 3:0:1, LUN 2 is 3:0:1:2, which is
    // also its directory name under /sys/bus/scsi/devices.
    const auto address = read_attribute(tpg / "address");
    if (!address) return address.error();
    std::vector<LocalDevice> devices;
    // One deadline for the LUNs together, not one for each: time spent waiting for LUN 0 is gone
    // for LUN 1.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (std::size_t lun = 0; lun < backstores.size(); ++lun) {
        LocalDevice device{*address + ":" + std::to_string(lun), {}, {}};
        const fs::path sysfs = fs::path("/sys/bus/scsi/devices") / device.scsi_address;
        for (;;) {
            // Sysfs entries can appear before the nodes in /dev, so the loop ends only when sysfs
            // names both devices and the sgN and nstN nodes exist.
            const auto tape = only_entry(sysfs / "scsi_tape");
            const auto generic = only_entry(sysfs / "scsi_generic");
            // st makes stN and nstN (with their mode variants); the plain stN names the drive.
            if (tape && generic && fs::exists(fs::path("/dev") / *generic)) {
                std::error_code error;
                for (const auto& entry : fs::directory_iterator(sysfs / "scsi_tape", error)) {
                    const std::string name = entry.path().filename().string();
                    // The search starts at index 2, after "st": st0 and st12 pass, st0m has a
                    // letter left over, and nst0 does not begin with "st".
                    if (name.starts_with("st") &&
                        name.find_first_not_of("0123456789", 2) == std::string::npos) {
                        device.tape = name;
                    }
                }
                device.generic = *generic;
                if (!device.tape.empty() && fs::exists(fs::path("/dev") / ("n" + device.tape)))
                    break;
            }
            if (give_up())
                return Error{"stopped before the kernel attached LUN " + std::to_string(lun)};
            if (std::chrono::steady_clock::now() > deadline) {
                return Error{"the kernel did not attach LUN " + std::to_string(lun) + " (" +
                             device.scsi_address + ") as a tape within " +
                             std::to_string(wait.count()) + " ms (is st loaded?)"};
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        devices.push_back(device);
    }
    return devices;
}

Status check_iscsi(const IscsiSettings& settings, const std::optional<iscsi::Credentials>& chap) {
    if (settings.initiators.empty() && !chap) {
        return Error{
            "an iSCSI target open to any initiator needs CHAP credentials; name the "
            "initiators let in with --initiator, or give credentials"};
    }
    return chap ? check_chap_text(*chap) : ok();
}

Status wire_iscsi(ConfigfsChanges& changes, std::span<const Backstore> backstores,
                  const IscsiSettings& settings, const std::optional<iscsi::Credentials>& chap) {
    // Checked again here because the open case below dereferences chap: once this passes, an empty
    // initiator list means that chap is set.
    if (auto checked = check_iscsi(settings, chap); !checked) return checked;
    const fs::path fabric = fs::path(kConfigfsTarget) / "iscsi";
    if (auto made = changes.make_directory(fabric, true); !made) {
        return Error{made.error().message + " (is iscsi_target_mod loaded?)"};
    }
    const fs::path tpg = fabric / settings.target_name / kTargetPortalGroup;
    if (auto made = changes.make_directory(tpg.parent_path()); !made) return made;
    if (auto made = changes.make_directory(tpg); !made) return made;
    if (auto linked = link_luns(changes, tpg, backstores); !linked) return linked;
    if (auto made = changes.make_directory(tpg / "np" / settings.portal.configfs_name()); !made) {
        return made;
    }
    const fs::path attrib = tpg / "attrib";
    if (settings.initiators.empty()) {
        // Lets the kernel make an ACL itself for an initiator that logs in, and keep it after the
        // session ends. With no ACL directory to hold them, the credentials go to the portal
        // group's own auth directory.
        for (const char* name : {"generate_node_acls", "cache_dynamic_acls"}) {
            if (auto written = changes.write(attrib / name, "1"); !written) return written;
        }
        // Initiators let in without an ACL of their own get write-protected LUNs unless this is 0.
        if (auto written = changes.write(attrib / "demo_mode_write_protect", "0"); !written) {
            return written;
        }
        if (auto set = set_chap(changes, tpg / "auth", *chap); !set) return set;
    }
    for (const std::string& initiator : settings.initiators) {
        const fs::path acl = tpg / "acls" / initiator;
        if (auto made = changes.make_directory(acl); !made) return made;
        for (std::size_t lun = 0; lun < backstores.size(); ++lun) {
            // LUN n of the portal group becomes LUN n for this initiator. Two initiators and three
            // backstores make six mapped LUNs, each linked to a directory that link_luns made
            // earlier.
            const fs::path mapped = acl / lun_directory(lun);
            if (auto made = changes.make_directory(mapped); !made) return made;
            if (auto linked = changes.link(tpg / "lun" / lun_directory(lun), mapped / "lun");
                !linked) {
                return linked;
            }
        }
        if (chap) {
            if (auto set = set_chap(changes, acl / "auth", *chap); !set) return set;
        }
    }
    if (auto written = changes.write(attrib / "authentication", chap ? "1" : "0"); !written) {
        return written;
    }
    // Written last, so that no initiator can log in to a half-built target. As the newest record,
    // its "0" is the first thing written when undoing, before the ACLs and LUNs are taken away.
    return changes.write(tpg / "enable", "1", "0");
}

}  // namespace zrt::tcmu
