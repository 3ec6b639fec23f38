// A private tgtd with the virtual tape LUNs of scripts/tgt-tape, for interop tests and
// benchmarks. It is stopped when the Peer goes away, and killed by the script's watcher if
// this process dies first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "transport/result.h"

namespace zrt::iscsi::testing {

inline constexpr std::uint32_t kTapeLun = 1;     // INQUIRY KAVRO ZRT-TEST
inline constexpr std::uint32_t kForeignLun = 2;  // INQUIRY FOREIGN ZRT-TEST

struct PeerOptions {
    std::uint32_t size_mb = 256;
    // Adds target "<iqn>-chap" that needs these CHAP credentials.
    std::optional<std::string> chap_username;
    std::optional<std::string> chap_password;
};

// Why tgtd cannot be run here (it needs root), or nullopt when it can.
std::optional<std::string> why_peer_unavailable();

class Peer {
public:
    static Result<std::unique_ptr<Peer>> start(const PeerOptions& options = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::string address(std::uint32_t lun) const;       // iscsi://127.0.0.1:PORT/IQN/LUN
    std::string chap_address(std::uint32_t lun) const;  // the CHAP target
    pid_t pid() const { return pid_; }
    const std::filesystem::path& directory() const { return directory_; }

private:
    Peer() = default;
    std::filesystem::path directory_;
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
    std::string iqn_;
};

}  // namespace zrt::iscsi::testing
