// Device addresses as the tools write them, turned into transports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/reservation.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::devices {

// Why an address gave no transport. A bad address names nothing this build could open (a
// malformed address, an unknown scheme, a cartridge image that does not exist, a path that
// names no SCSI generic or tape node): the user's input is wrong and nothing was sent. Cannot
// open: the address is sound but the device was not reached (a node in use or not permitted, a
// portal that does not answer, a login refused, an image locked by another drive).
enum class OpenErrorKind : std::uint8_t { BadAddress, CannotOpen };

struct OpenError {
    OpenErrorKind kind = OpenErrorKind::CannotOpen;
    std::string message;
};

using OpenResult = Result<std::unique_ptr<Transport>, OpenError>;

// The address forms this build serves, as messages write them: "sim:PATH or iscsi://...".
std::string served_forms();

struct OpenOptions {
    // Sees the commands that opening and closing send on their own (RESERVE(6), RELEASE(6)).
    OwnCommandObserver observer;
};

// "sim:PATH" (a cartridge image of the emulated drive, which takes the image's lock),
// "iscsi://HOST[:PORT]/IQN/LUN", or a locally attached drive through the kernel's SCSI
// pass-through: "sg:/dev/sgN" or a bare path ("/dev/sgN", "/dev/nstN", "/dev/stN", "tape0").
// A path that names no SCSI generic or tape node is a bad address, and the message says what it
// names. An iSCSI or pass-through drive is held for this process: a host lock of the drive (for
// iSCSI a lock file keyed by the target's address, the host name resolved, its name and the
// LUN; for a local drive its generic node, opened exclusively or held open and locked, so that
// only the drive's users can hold it and its generic and tape nodes exclude each other), and
// the target's own reservation (see reservation.h). A drive another process holds cannot be
// opened; the message names the holder where that can be learnt.
OpenResult open_transport(std::string_view address, const OpenOptions& options = {});

// What the user should know about the device an address names before it is used: for a node of
// the kernel's tape driver, that the driver also acts on the drive, and which generic node to
// prefer. Nullopt for every other address.
std::optional<std::string> opening_warning(std::string_view address);

// A secret that a transport takes from the process environment (an iSCSI CHAP password) is in
// memory for the life of the process: from this call on the process dumps no core when one is
// set. Programs call it first thing; opening an address does it too.
void protect_environment_secrets();

// The address as a message may show it: a "sim:PATH" address is a file name and shows whole;
// any other has what may be a password taken out (its user information, as in a mistyped
// "ISCSI://user%password@host/..." or "iscsi://user%3Apassword%40host/...", see
// iscsi::shown_address).
std::string shown_address(std::string_view address);

// The bytes the filesystem of a "sim:PATH" address's image can still take (an image is sparse
// and grows as data is written); nullopt for any other address, or when it cannot be learnt.
std::optional<std::uint64_t> image_space(std::string_view address);

// The cartridge image a "sim:PATH" address names; nullopt for any other address.
std::optional<std::filesystem::path> emulated_image(std::string_view address);

// What an emulated cartridge may be made of.
struct CartridgeLimits {
    std::uint64_t capacity_unit_bytes = 0;  // capacities are whole units of this
    std::uint64_t min_capacity_bytes = 0;
    // The least each partition holds: more than its early-warning zone.
    std::uint64_t min_partition_bytes = 0;
    std::uint64_t max_capacity_bytes = 0;
    std::size_t max_partitions = 0;
    std::uint64_t partition_unit_bytes = 0;  // the unit of partition sizes
    std::uint64_t max_partition_units = 0;
};
CartridgeLimits emulated_cartridge_limits();

struct CartridgeSettings {
    std::uint64_t capacity_bytes = 0;
    std::vector<std::uint32_t> extra_partition_units;  // partitions after the first
    bool write_protected = false;
};

// Makes a new blank cartridge image for a "sim:PATH" address; refuses to overwrite a file and
// any other kind of address.
Status create_cartridge(std::string_view address, const CartridgeSettings& settings);

// What an emulated drive found damaged in its cartridge image, from the transport's
// image_health(), and a damaged block or mark of it.
using zrt::DamagedObject;
using zrt::ImageHealth;

// What copying the readable part of an emulated cartridge did.
struct ImageCopy {
    std::vector<std::uint64_t> copied;        // blocks and marks, per partition
    std::vector<DamagedObject> left_out;      // damaged, not copied
    std::vector<std::uint32_t> ends_unknown;  // partitions whose end of data was damaged
};

// Copies every block and mark of the cartridge image a "sim:PATH" address names that reads
// back whole to a new image `destination` (which must not exist); the image is not changed.
Result<ImageCopy> copy_emulated_image(std::string_view address,
                                      const std::filesystem::path& destination);

}  // namespace zrt::devices
