// The set-up the interop suites share: one tgtd for all tests of a suite.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/iscsi/peer.h"

namespace zrt::iscsi::testing {

// A test suite whose tests share one Peer, started before the first and stopped after the last;
// its tests are skipped where tgtd cannot run. A suite that needs other options names them in
// its own public `static PeerOptions peer_options()`.
template <typename Suite>
class SharedPeerTest : public ::testing::Test {
public:
    static PeerOptions peer_options() { return {}; }

protected:

    static void SetUpTestSuite() {
        if (why_peer_unavailable()) return;
        Result<std::unique_ptr<Peer>> started = Peer::start(Suite::peer_options());
        if (started) {
            peer_ = std::move(started.value());
        } else {
            start_error_ = started.error().message;
        }
    }
    static void TearDownTestSuite() {
        peer_.reset();
        start_error_.reset();
    }

    // A suite's own SetUp calls this first, and returns when it skipped or failed.
    void SetUp() override {
        if (const auto why = why_peer_unavailable()) GTEST_SKIP() << *why;
        ASSERT_NE(peer_, nullptr) << "tgtd did not start: " << start_error_.value_or("");
    }

    static const Peer& peer() { return *peer_; }

private:
    inline static std::unique_ptr<Peer> peer_;
    inline static std::optional<std::string> start_error_;
};

}  // namespace zrt::iscsi::testing
