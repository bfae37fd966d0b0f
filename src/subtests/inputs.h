#pragma once
// Random generators and the shared, read-only kernel inputs built once per process.
#include <cstdint>

constexpr uint32_t RANDOM_BUF_BYTES = 65536;
constexpr uint32_t TEXT_CORPUS_BYTES = 65536;
// The pointer walk's ring: 128 KiB with one slot in each 64-byte line, so every step loads a line
// other than the last. 2048 lines lie beyond any server core's L1 data cache (32 to 64 KiB) and well
// within its private L2 (256 KiB to 2 MiB): the walk measures the private cache's load-to-use
// latency, a figure of the core alone. A ring in the shared last-level cache fell in and out of it
// with other tenants' use (6 times from lowest to highest within a run), and one in memory moved
// 20 % between runs minutes apart with the host's memory traffic.
constexpr uint32_t CHASE_RING_ELEMS = 32768;
constexpr uint32_t CHASE_RING_STRIDE = 16;
constexpr uint32_t CHASE_RING_SLOTS = CHASE_RING_ELEMS / CHASE_RING_STRIDE;
// What the walk measures, as the events and the README name it.
constexpr const char* CHASE_RING_LEVEL = "private L2 cache: a 128 KiB ring, one step a 64-byte line";

struct RandomState {
  uint64_t w[2];
};

// SplitMix64 seeding: word 0 = mix(seed + inc), word 1 = mix(seed + 2 * inc).
void seed_state(RandomState* st, uint64_t seed);
// xorshift128+ (23, 17, 26).
inline uint64_t next_random(RandomState* st) {
  uint64_t s1 = st->w[0];
  const uint64_t s0 = st->w[1];
  st->w[0] = s0;
  s1 ^= s1 << 23;
  st->w[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return st->w[1] + s0;
}

// Run-wide holders; null until prepare_inputs has run.
extern uint8_t* random_buf;     // RANDOM_BUF_BYTES
extern uint8_t* text_corpus;    // TEXT_CORPUS_BYTES
extern uint32_t* chase_ring;    // CHASE_RING_ELEMS

// Fills ring[0..elems) with one random cycle through its slots, every stride-th element (at least
// two slots): each slot holds the index of the next. Stride 16 puts one slot in a 64-byte line.
void fill_chase_ring(RandomState* st, uint32_t* ring, uint32_t elems, uint32_t stride);

// Builds all three from one stream seeded with 0xC0FFEE. Returns 0, or -1 when memory is short.
int prepare_inputs();
// Frees the three inputs and clears their holders, so that a benchmark can build them again.
void release_inputs();
