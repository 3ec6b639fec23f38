// SCSI commands over iSCSI (libiscsi), to reach real targets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "iscsi/credentials.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::iscsi {

inline constexpr std::uint16_t kDefaultPort = 3260;
// Flat-space LUNs are 14 bits wide.
inline constexpr std::uint32_t kMaxLun = 0x3fff;

// iscsi://HOST[:PORT]/TARGET-IQN/LUN, as libiscsi writes it (the IQN may carry %XX escapes).
struct Address {
    std::string host;  // a name, an IPv4 address or a bracketed IPv6 address
    std::uint16_t port = kDefaultPort;
    std::string target;
    std::uint32_t lun = 0;

    std::string portal() const;  // "HOST:PORT", what libiscsi connects to
};

// Strict: no user information (credentials never come from the address), no query, nothing
// after the LUN. Error messages show the address only as shown_address() does.
Result<Address> parse_address(std::string_view address);

// An address ("scheme://...", any scheme) as a message may show it: what may be a password
// never shows. The user information before the last '@' of the host part, or before its
// escaped form %40 ("iscsi://user%3As3cret%40host/..."), is replaced by kUserInformationShown; a
// host part that still holds a %-escape (it may be "user%3Asecret" alone) is replaced by
// kHostNotShown. An address with an '@' (or %40) after its host part, or one without "://",
// shows as kAddressNotShown after its scheme.
inline constexpr std::string_view kUserInformationShown = "(user information removed)@";
inline constexpr std::string_view kHostNotShown = "(host not shown: it may hold a password)";
inline constexpr std::string_view kAddressNotShown =
    "... (the rest is not shown: it may carry a password)";
std::string shown_address(std::string_view address);

// When set, no command waits longer than this many seconds for the target, nor the login
// (tests give a frozen target short time-outs); otherwise each command waits the time-out of
// its request block, and the login 10 s.
inline constexpr const char* kTimeoutCapVariable = "ZRT_ISCSI_TIMEOUT";

// A command whose target does not answer ends at its time-out (plus a margin of 2 s, should
// libiscsi not end it) as TransportResult::Timeout, and the session is given up: every later
// command is DeviceLost at once, and it is not logged out. A command that did not complete
// (Timeout, DeviceLost) reports its whole transfer as residual: the target acknowledged none of it.
//
// address: iscsi://HOST[:PORT]/TARGET-IQN/LUN. CHAP credentials come from the environment
// (LIBISCSI_CHAP_USERNAME / LIBISCSI_CHAP_PASSWORD) or a credentials file readable by the
// user only (see credentials.h); never from the address.
Result<std::unique_ptr<Transport>> open_transport(std::string_view address);

// The same, with the environment looked up through `lookup` (tests give their own).
Result<std::unique_ptr<Transport>> open_transport(std::string_view address,
                                                  const EnvironmentLookup& lookup);

}  // namespace zrt::iscsi
