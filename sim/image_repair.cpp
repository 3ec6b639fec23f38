// Repair: every object of an image that reads back whole copied, in order, to a new image, the
// damaged ones left out and listed. The image copied is not changed.
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <system_error>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cartridge_image.h"
#include "sim/new_image.h"

namespace zrt::sim {

using namespace format;

namespace {

// Blocks copied are read this much at a time where they follow one another.
constexpr std::size_t kRunBytes = 1u << 20;

}  // namespace

Result<CopyReport> CartridgeImage::copy_readable(const std::filesystem::path& destination) const {
    std::error_code ignored;
    if (std::filesystem::exists(destination, ignored)) {
        return Error{"cannot create " + destination.string() + ": the file exists"};
    }
    // The copy is another cartridge, in another drive: it has an identity of its own.
    auto fresh = NewImage::start(destination, capacity_units_, medium_type_, new_identity());
    if (!fresh) return fresh.error();
    CopyReport report;
    report.partitions = layout_.count;
    const auto copied =
        copy_objects(*fresh, 1, whole_cartridge(), [&report](const DamagedObject& object) {
            report.left_out.push_back(object);
            return ok();
        });
    if (!copied) return copied.error();
    report.objects_copied = *copied;
    for (std::uint8_t p = 0; p < layout_.count; ++p) report.end_unknown[p] = end_unknown_[p];
    Slot slot;
    slot.sequence = 1;
    slot.write_protected = write_protected_;
    slot.layout = layout_;
    slot.drive.attention = PendingAttention::PowerOn;
    // The copy opens from its index from the first: it is often read, seldom written.
    if (auto indexed = fresh->add_index(slot); !indexed) return indexed.error();
    auto made = fresh->finish(slot, false);
    if (!made) return made.error();
    ::close(*made);
    return report;
}

CartridgeImage::CopySelection CartridgeImage::whole_cartridge() const {
    CopySelection selection;
    for (std::uint8_t p = 0; p < layout_.count; ++p) selection.ends[p] = indexes_[p].end_of_data();
    return selection;
}

Result<std::array<std::uint64_t, kMaximumPartitions>> CartridgeImage::copy_objects(
    NewImage& fresh, std::uint32_t epoch, const CopySelection& selection,
    const std::function<Status(const DamagedObject&)>& unreadable) const {
    std::array<std::uint64_t, kMaximumPartitions> copied{};
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> overflow;
    for (std::uint8_t i = 0; i < layout_.count; ++i) {
        const std::uint8_t p = selection.order[i];
        const PartitionIndex& index = indexes_[p];
        for (std::uint64_t position = 0; position < selection.ends[p];) {
            const ObjectKind kind = index.kind(position);
            if (kind == ObjectKind::Data) {
                // Blocks of one length that follow one another are read a run at a time; one
                // that does not read back whole is left to the read of one block below.
                const std::uint32_t length = index.length(position);
                block.resize(std::max<std::size_t>(kRunBytes, length));
                const std::uint64_t run =
                    read_run(p, position, selection.ends[p] - position, length, block);
                for (std::uint64_t r = 0; r < run; ++r) {
                    const auto payload =
                        std::span<const std::uint8_t>(block).subspan(r * length, length);
                    if (auto added = fresh.add(EntryKind::Data, p, epoch, payload); !added) {
                        return added.error();
                    }
                }
                copied[p] += run;
                position += run;
                if (run > 0) continue;
            }
            bool whole = kind != ObjectKind::Damaged;
            if (whole && kind == ObjectKind::Data) {
                block.resize(index.length(position));
                auto got = read(p, position, block, overflow);
                if (!got) return got.error();
                whole = got->status == ReadStatus::Ok;
            }
            if (!whole) {
                if (auto going_on = unreadable({p, position}); !going_on) return going_on.error();
            } else {
                const auto payload = kind == ObjectKind::Data ? std::span<const std::uint8_t>(block)
                                                              : std::span<const std::uint8_t>();
                if (auto added = fresh.add(static_cast<EntryKind>(kind), p, epoch, payload);
                    !added) {
                    return added.error();
                }
                ++copied[p];
            }
            ++position;
        }
    }
    return copied;
}

}  // namespace zrt::sim
