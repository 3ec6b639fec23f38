#include "sim/partition_index.h"

#include <algorithm>
#include <optional>

namespace zrt::sim {
namespace {

using Positions = std::vector<std::uint64_t>;

std::uint64_t count_below(const Positions& marks, std::uint64_t position) {
    return static_cast<std::uint64_t>(std::lower_bound(marks.begin(), marks.end(), position) -
                                      marks.begin());
}

std::optional<std::uint64_t> first_at_or_after(const Positions& marks, std::uint64_t position) {
    const auto it = std::lower_bound(marks.begin(), marks.end(), position);
    if (it == marks.end()) return std::nullopt;
    return *it;
}

std::optional<std::uint64_t> last_before(const Positions& marks, std::uint64_t position) {
    const auto it = std::lower_bound(marks.begin(), marks.end(), position);
    if (it == marks.begin()) return std::nullopt;
    return *(it - 1);
}

std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a,
                                      std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::optional<std::uint64_t> latest(std::optional<std::uint64_t> a,
                                    std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

SpaceStop stop_at(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Filemark: return SpaceStop::Filemark;
    case ObjectKind::Setmark: return SpaceStop::Setmark;
    default: return SpaceStop::Damaged;
    }
}

}  // namespace

std::uint64_t PartitionIndex::data_bytes_before(std::uint64_t position) const {
    return position == 0 ? 0 : data_end_[position - 1];
}

std::uint64_t PartitionIndex::marks_before(std::uint64_t position) const {
    return count_below(filemarks_, position) + count_below(setmarks_, position);
}

std::uint64_t PartitionIndex::damaged_before(std::uint64_t position) const {
    return count_below(damaged_, position);
}

std::uint64_t PartitionIndex::next_damaged(std::uint64_t position) const {
    return first_at_or_after(damaged_, position).value_or(end_of_data());
}

std::uint32_t PartitionIndex::length(std::uint64_t position) const {
    return static_cast<std::uint32_t>(data_end_[position] - data_bytes_before(position));
}

void PartitionIndex::truncate(std::uint64_t position) {
    if (position >= end_of_data()) return;
    offsets_.resize(position);
    data_end_.resize(position);
    kinds_.resize(position);
    filemarks_.resize(count_below(filemarks_, position));
    setmarks_.resize(count_below(setmarks_, position));
    damaged_.resize(count_below(damaged_, position));
}

void PartitionIndex::append(ObjectKind kind, std::uint64_t image_offset, std::uint32_t length) {
    const std::uint64_t position = end_of_data();
    if (kind == ObjectKind::Filemark) filemarks_.push_back(position);
    if (kind == ObjectKind::Setmark) setmarks_.push_back(position);
    if (kind == ObjectKind::Damaged) damaged_.push_back(position);
    offsets_.push_back(image_offset);
    data_end_.push_back(data_bytes() + (kind == ObjectKind::Data ? length : 0));
    kinds_.push_back(kind);
}

std::uint64_t PartitionIndex::setmarks_between(std::uint64_t first, std::uint64_t last) const {
    return count_below(setmarks_, last) - count_below(setmarks_, first);
}

std::uint64_t PartitionIndex::blocks_between(std::uint64_t first, std::uint64_t last,
                                             bool report_setmarks) const {
    if (last <= first) return 0;
    return (last - first) - (report_setmarks ? 0 : setmarks_between(first, last));
}

SpaceOutcome PartitionIndex::space_blocks(std::uint64_t from, std::int64_t count,
                                          bool report_setmarks) const {
    if (count == 0) return {from, SpaceStop::None, 0};
    const std::uint64_t wanted =
        count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);

    if (count > 0) {
        const auto mark = earliest(
            earliest(first_at_or_after(filemarks_, from), first_at_or_after(damaged_, from)),
            report_setmarks ? first_at_or_after(setmarks_, from) : std::nullopt);
        const std::uint64_t limit = mark.value_or(end_of_data());
        const std::uint64_t available = blocks_between(from, limit, report_setmarks);
        if (available >= wanted) {
            // Without setmarks to pass over, blocks and positions count alike.
            if (available == limit - from) return {from + wanted, SpaceStop::None, 0};
            // The first position with `wanted` blocks behind it: just after the last block.
            std::uint64_t low = from + wanted;
            std::uint64_t high = limit;
            while (low < high) {
                const std::uint64_t middle = low + (high - low) / 2;
                if (blocks_between(from, middle, report_setmarks) >= wanted) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
            return {low, SpaceStop::None, 0};
        }
        const auto residue = static_cast<std::int64_t>(wanted - available);
        if (!mark) return {end_of_data(), SpaceStop::EndOfData, residue};
        return {*mark + 1, stop_at(kind(*mark)), residue};  // forwards a mark is passed over
    }

    const auto mark =
        latest(latest(last_before(filemarks_, from), last_before(damaged_, from)),
               report_setmarks ? last_before(setmarks_, from) : std::nullopt);
    const std::uint64_t floor = mark ? *mark + 1 : 0;
    const std::uint64_t available = blocks_between(floor, from, report_setmarks);
    if (available >= wanted) {
        if (available == from - floor) return {from - wanted, SpaceStop::None, 0};
        // The last position with `wanted` blocks between it and `from`.
        std::uint64_t low = floor;
        std::uint64_t high = from - wanted;
        while (low < high) {
            const std::uint64_t middle = low + (high - low + 1) / 2;
            if (blocks_between(middle, from, report_setmarks) >= wanted) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return {low, SpaceStop::None, 0};
    }
    const auto residue = -static_cast<std::int64_t>(wanted - available);
    if (!mark) return {0, SpaceStop::BeginningOfPartition, residue};
    return {*mark, stop_at(kind(*mark)), residue};  // backwards the position stays before the mark
}

SpaceOutcome PartitionIndex::space_filemarks(std::uint64_t from, std::int64_t count,
                                             bool report_setmarks) const {
    if (count == 0) return {from, SpaceStop::None, 0};
    const std::uint64_t wanted =
        count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
    const std::uint64_t marks_before = count_below(filemarks_, from);

    if (count > 0) {
        const std::uint64_t ahead = filemarks_.size() - marks_before;
        const auto stopper = earliest(
            first_at_or_after(damaged_, from),
            report_setmarks ? first_at_or_after(setmarks_, from) : std::nullopt);
        const std::optional<std::uint64_t> target =
            ahead >= wanted ? std::optional(filemarks_[marks_before + wanted - 1]) : std::nullopt;
        if (stopper && (!target || *stopper < *target)) {
            const std::uint64_t spaced = count_below(filemarks_, *stopper) - marks_before;
            return {*stopper + 1, stop_at(kind(*stopper)),
                    static_cast<std::int64_t>(wanted - spaced)};
        }
        if (target) return {*target + 1, SpaceStop::None, 0};
        return {end_of_data(), SpaceStop::EndOfData, static_cast<std::int64_t>(wanted - ahead)};
    }

    const auto stopper =
        latest(last_before(damaged_, from),
               report_setmarks ? last_before(setmarks_, from) : std::nullopt);
    const std::optional<std::uint64_t> target =
        marks_before >= wanted ? std::optional(filemarks_[marks_before - wanted]) : std::nullopt;
    if (stopper && (!target || *stopper > *target)) {
        const std::uint64_t spaced = marks_before - count_below(filemarks_, *stopper);
        return {*stopper, stop_at(kind(*stopper)), -static_cast<std::int64_t>(wanted - spaced)};
    }
    if (target) return {*target, SpaceStop::None, 0};
    return {0, SpaceStop::BeginningOfPartition, -static_cast<std::int64_t>(wanted - marks_before)};
}

}  // namespace zrt::sim
