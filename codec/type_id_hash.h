// Hashing of type identifiers that a peer chooses, for the decoder's tables.
//
// The identity hash would let a peer pick identifiers that all fall into one
// bucket of a table, making every insert and lookup scan them all. The
// identifier is therefore mixed with a key drawn once per process at random
// before the bits are spread, so bucket positions cannot be predicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "codec/description_records.h"

namespace velmorin::codec {

// The process's random hashing key.
inline std::uint64_t TypeIdHashKey() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

// Spreads the bits of a 64-bit number (a bijection).
constexpr std::uint64_t MixBits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct TypeIdHash {
  std::size_t operator()(TypeId id) const noexcept {
    return static_cast<std::size_t>(MixBits(static_cast<std::uint32_t>(id) ^ TypeIdHashKey()));
  }
};

}  // namespace velmorin::codec
