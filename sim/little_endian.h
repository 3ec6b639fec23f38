// The little-endian fields of cartridge images.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zrt::sim {

template <class T>
inline void put(std::span<std::uint8_t> bytes, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <class T>
inline T get(std::span<const std::uint8_t> bytes, std::size_t at) {
    const auto field = bytes.subspan(at, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        T value;  // one load: the index of a large image is rebuilt from millions of these
        std::memcpy(&value, field.data(), sizeof(T));
        return value;
    } else {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<std::uint64_t>(field[i]) << (8 * i);
        }
        return static_cast<T>(value);
    }
}

}  // namespace zrt::sim
