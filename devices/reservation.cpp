/*
 * Wraps a transport so that the drive stays reserved with RESERVE(6) while the wrapper lives.
 * reserve_drive takes the reservation once and hands the wrapper back as a plain transport;
 * commands then pass through execute, which watches their sense for a lost reservation and takes
 * it again before a later command goes out. Unit attentions that RESERVE(6) runs into are queued
 * and given to the host's next commands in place of an answer from the drive, so the host still
 * learns of them. Destruction sends RELEASE(6) if the reservation is held.
 */
#include "devices/reservation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "scsi/cdb.h"
#include "scsi/sense.h"

namespace zrt::devices {
namespace {

constexpr std::size_t kSenseBytes = 64;
static_assert(kSenseBytes >= kMinimumSenseLength);
// A session may hold several unit attentions (power on, then a mode change...); each meets one
// RESERVE(6). More than this is a target that keeps raising them.
constexpr int kMaxAttentionsPerReservation = 8;

// The codes of a CHECK CONDITION's sense, in either format.
std::optional<SenseCode> sense_codes(const ScsiOutcome& outcome,
                                     std::span<const std::uint8_t> sense) {
    // Any other outcome yields no codes, whatever bytes the buffer holds; callers take that as no
    // sense to judge by.
    if (outcome.transport != TransportResult::Delivered ||
        outcome.scsi_status != kScsiStatusCheckCondition) {
        return std::nullopt;
    }
    // The reported length may exceed the buffer, and first() must not be asked for more than the
    // span has.
    const SenseData parsed = parse_sense(sense.first(std::min(sense.size(), outcome.sense_length)));
    if (!parsed.recognised) return std::nullopt;
    return SenseCode{parsed};
}

// Whether a unit attention says that a reservation this initiator held is gone.
bool reservation_lost(const SenseCode& codes) {
    if (codes.key != kSenseKeyUnitAttention) return false;
    if (codes.asc == kAscPowerOnOrReset) return true;
    return codes.asc == kAscReservationsChanged && codes.ascq >= kAscqReservationsPreempted &&
           codes.ascq <= kAscqReservationsCleared;
}

// A command the target answers despite a pending unit attention.
bool passes_unit_attention(std::span<const std::uint8_t> cdb) {
    return !cdb.empty() && (cdb[0] == scsi::kInquiry || cdb[0] == scsi::kReportLuns);
}

// An answer with its own copy of the sense, so that it can be replayed to a later command after
// the original buffer is gone.
struct Attention {
    ScsiOutcome outcome;
    std::array<std::uint8_t, kSenseBytes> sense{};
};

// NotOffered (the target rejects RESERVE(6) as an illegal request) lets the caller go on without a
// reservation; the last three do not.
enum class Taken : std::uint8_t { Reserved, NotOffered, Conflict, NoAnswer, Refused };

class ReservedTransport final : public Transport {
public:
    ReservedTransport(std::unique_ptr<Transport> inner, HostLock lock, OwnCommandObserver observer)
        : lock_(std::move(lock)), inner_(std::move(inner)), observer_(std::move(observer)) {}

    ~ReservedTransport() override {
        // Runs before any member is destroyed, so the session and observer still work. The outcome
        // is ignored, and after a failed take() nothing is sent.
        if (reserved_) send(cdb::release6());
    }

    ReservedTransport(const ReservedTransport&) = delete;
    ReservedTransport& operator=(const ReservedTransport&) = delete;

    // RESERVE(6), as often as unit attentions stand in its way; they are kept for the host.
    Taken take() {
        // Nine tries in all: eight attentions may be met and the ninth RESERVE(6) still succeed,
        // while a ninth attention ends in Refused.
        for (int attempt = 0; attempt <= kMaxAttentionsPerReservation; ++attempt) {
            Attention answer;
            answer.outcome = send(cdb::reserve6(), answer.sense);
            // Kept for every result, since execute may pass it on and reserve_drive words its
            // error from it.
            last_ = answer;
            if (answer.outcome.transport != TransportResult::Delivered) return Taken::NoAnswer;
            if (answer.outcome.scsi_status == kScsiStatusGood) {
                reserved_ = true;
                return Taken::Reserved;
            }
            if (answer.outcome.scsi_status == kScsiStatusReservationConflict)
                return Taken::Conflict;
            const std::optional<SenseCode> codes = sense_codes(answer.outcome, answer.sense);
            if (!codes) return Taken::Refused;
            if (codes->key == kSenseKeyIllegalRequest) {
                // Never set back, so execute stops trying RESERVE(6) on this transport.
                offered_ = false;
                return Taken::NotOffered;
            }
            if (codes->key != kSenseKeyUnitAttention) return Taken::Refused;
            attentions_.push_back(answer);
        }
        return Taken::Refused;
    }

    const Attention& last_answer() const { return last_; }

    std::size_t max_transfer_bytes() const override { return inner_->max_transfer_bytes(); }
    std::string failure_detail() const override { return inner_->failure_detail(); }

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override {
        // These neither use up a queued attention nor cause a RESERVE(6).
        if (passes_unit_attention(command.cdb)) return forward(command, sense);
        // Queued attentions are handed out first. Say a write returns a reset attention: reserved_
        // is cleared, and the next command calls take(). If that meets one more attention and then
        // succeeds, this command is answered with the attention and not sent; the one after it
        // goes to the drive.
        if (attentions_.empty() && offered_ && !reserved_) {
            // Taken again after a reset; what that RESERVE(6) met goes to this command.
            switch (take()) {
            case Taken::Reserved:
            case Taken::NotOffered:
                break;
            case Taken::Conflict: {
                ScsiOutcome conflict;
                conflict.scsi_status = kScsiStatusReservationConflict;
                // The command was not sent, so all of its data is left over. As reserved_ stays
                // false, a later command tries again.
                conflict.residual = command.data.size();
                return conflict;
            }
            case Taken::NoAnswer:
            case Taken::Refused:
                // The command must not run unreserved, so it gets this failure, or an attention
                // queued ahead of it.
                attentions_.push_back(last_);
                break;
            }
        }
        if (!attentions_.empty()) {
            const Attention attention = attentions_.front();
            attentions_.erase(attentions_.begin());
            ScsiOutcome outcome = attention.outcome;
            outcome.residual = command.data.size();
            // With 32 bytes saved and an 18-byte buffer, 18 are copied and reported as the length.
            const std::size_t copied = std::min(sense.size(), outcome.sense_length);
            std::copy_n(attention.sense.begin(), copied, sense.begin());
            outcome.sense_length = copied;
            // Met before the reservation was taken: it says nothing about the reservation.
            return outcome;
        }
        return forward(command, sense);
    }

private:
    ScsiOutcome forward(const ScsiCommand& command, std::span<std::uint8_t> sense) {
        const ScsiOutcome outcome = inner_->execute(command, sense);
        note_loss(outcome, sense);
        return outcome;
    }

    void note_loss(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense) {
        if (!reserved_) return;
        const std::optional<SenseCode> codes = sense_codes(outcome, sense);
        // Only marks the loss; the host sees this attention before execute reserves again.
        if (codes && reservation_lost(*codes)) reserved_ = false;
    }

    ScsiOutcome send(const cdb::Cdb6& cdb) {
        std::array<std::uint8_t, kSenseBytes> sense{};
        return send(cdb, sense);
    }

    // Goes straight to the inner transport: through execute it would call take() again.
    ScsiOutcome send(const cdb::Cdb6& cdb, std::span<std::uint8_t> sense) {
        const ScsiCommand command{cdb, DataDirection::None, {}, kReservationTimeoutSeconds};
        const ScsiOutcome outcome = inner_->execute(command, sense);
        if (observer_)
            observer_(command, outcome, sense.first(std::min(sense.size(), outcome.sense_length)));
        return outcome;
    }

    // Released after the session: the lock outlives every command.
    HostLock lock_;
    // Must stay declared below lock_, as members are destroyed in reverse order.
    std::unique_ptr<Transport> inner_;
    OwnCommandObserver observer_;
    std::vector<Attention> attentions_;
    Attention last_;
    bool reserved_ = false;
    bool offered_ = true;
};

}  // namespace

// On an error the wrapper dies here, closing the session and then giving up the lock.
Result<std::unique_ptr<Transport>> reserve_drive(std::unique_ptr<Transport> inner, HostLock lock,
                                                 const std::string& shown,
                                                 OwnCommandObserver observer) {
    auto reserved =
        std::make_unique<ReservedTransport>(std::move(inner), std::move(lock), std::move(observer));
    switch (reserved->take()) {
    case Taken::Reserved:
    case Taken::NotOffered:
        return std::unique_ptr<Transport>(std::move(reserved));
    case Taken::Conflict:
        return Error{shown +
                     " is reserved by another initiator (another machine, or a program "
                     "with a session of its own; the target does not say which); it is "
                     "free again when that one closes it"};
    case Taken::NoAnswer:
        return Error{shown + " did not answer RESERVE(6) within " +
                     std::to_string(kReservationTimeoutSeconds) + " s"};
    case Taken::Refused:
        break;
    }
    const ScsiOutcome& outcome = reserved->last_answer().outcome;
    const std::optional<SenseCode> codes = sense_codes(outcome, reserved->last_answer().sense);
    std::string what = "status " + std::to_string(outcome.scsi_status);
    // Without sense the text is just the status, such as "status 8"; key 2 with 3A/00 gives "sense
    // key 02h, 3Ah/00h".
    if (codes) {
        const auto hex = [](std::uint8_t value) {
            constexpr char kDigits[] = "0123456789ABCDEF";
            return std::string{kDigits[value >> 4], kDigits[value & 0xF]};
        };
        what = "sense key " + hex(codes->key) + "h, " + hex(codes->asc) + "h/" + hex(codes->ascq) +
               "h";
    }
    return Error{shown + " refused RESERVE(6) (" + what + "): it cannot be held for this process"};
}

}  // namespace zrt::devices
