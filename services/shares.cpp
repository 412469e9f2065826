/*
 * Judges claimed digests against computed ones and remembers which seed and nonce pairs were
 * accepted. check_shares fills one buffer with digests on several threads, then judge_shares walks
 * the list in order on the calling thread, so of two equal good shares the earlier is ok and the
 * later a duplicate. Only a share judged ok reaches the set, so bad claims take no room in it. The
 * set keeps one hash table a seed, all under a single mutex.
 */
#include "shares.h"

#include <algorithm>
#include <cstring>

#include "claims.h"
#include "evaluator.h"

namespace halvo_services {

int zero_bits(const unsigned char *digest) {
  // __builtin_ctz is undefined for 0, so zero bytes are passed over first. A digest starting 00 00
  // 08 gives 8 * 2 + 3 = 19.
  for (int byte = 0; byte < 32; byte++)
    if (digest[byte] != 0) return 8 * byte + __builtin_ctz(digest[byte]);
  return 256;
}

std::string_view verdict_name(share_verdict v) {
  switch (v) {
    case share_verdict::ok:
      return "ok";
    case share_verdict::mismatch:
      return "mismatch";
    case share_verdict::too_few_zero_bits:
      return "too_few_zero_bits";
    case share_verdict::duplicate:
      return "duplicate";
    case share_verdict::seed_full:
      return "seed_full";
    case share_verdict::error:
      break;
  }
  return "error";
}

share_check judge(const unsigned char *computed, const unsigned char *claimed, int min_zero_bits) {
  // Counted on the computed digest, not the claimed one, so a mismatch also carries the model's
  // own count.
  const int bits = zero_bits(computed);
  if (std::memcmp(computed, claimed, 32) != 0) return {share_verdict::mismatch, bits};
  return {bits < min_zero_bits ? share_verdict::too_few_zero_bits : share_verdict::ok, bits};
}

share_set::share_set(size_t max_seeds, size_t max_nonces)
    : max_seeds_(std::max<size_t>(max_seeds, 1)), max_nonces_(max_nonces) {}

namespace {

// Fibonacci hashing spreads consecutive nonces, as a miner's often are.
size_t first_slot(uint64_t key, size_t mask) {
  // The product wraps modulo 2^64, and its bits from 32 up choose the slot. `mask` must be a power
  // of two less one.
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15u) >> 32) & mask;
}

}  // namespace

bool share_set::insert(seed_nonces &s, uint32_t nonce) {
  // Nonce 0 becomes key 1 and nonce 2^32 - 1 becomes 2^32, which is why a slot takes 64 bits.
  const uint64_t key = uint64_t{nonce} + 1;
  // Keeps the table at most half full: with 16 slots, 8 nonces fit and the next call gives 2 * 9 =
  // 18 > 16, so it doubles to 32. The probing below relies on this, as only a free slot ends its
  // search for a new key.
  if (2 * (s.count + 1) > s.slots.size()) {
    std::vector<uint64_t> old(std::max<size_t>(16, 2 * s.slots.size()));
    // After the swap `old` has the former keys and the seed an empty table twice the size, so the
    // calls below refill it without growing it again.
    old.swap(s.slots);
    s.count = 0;
    for (uint64_t k : old)
      if (k != 0) insert(s, static_cast<uint32_t>(k - 1));
  }
  const size_t mask = s.slots.size() - 1;
  for (size_t i = first_slot(key, mask);; i = (i + 1) & mask) {
    if (s.slots[i] == key) return false;
    if (s.slots[i] == 0) {
      s.slots[i] = key;
      s.count++;
      return true;
    }
  }
}

share_verdict share_set::accept(const unsigned char *seed, uint32_t nonce) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(seeds_.begin(), seeds_.end(), [&](const seed_nonces &s) {
    return std::memcmp(s.seed.data(), seed, 32) == 0;
  });
  if (it == seeds_.end()) {
    // The seed that arrived first goes, however recently it was used. max_seeds_ is at least 1, so
    // there is one to drop.
    if (seeds_.size() == max_seeds_) seeds_.pop_front();
    seeds_.emplace_back();
    std::memcpy(seeds_.back().seed.data(), seed, 32);
    it = std::prev(seeds_.end());
  }
  seed_nonces &s = *it;
  if (s.count >= max_nonces_) {
    // Full: a nonce it holds is still a duplicate; a new one finds no room.
    const size_t mask = s.slots.size() - 1;
    const uint64_t key = uint64_t{nonce} + 1;
    for (size_t i = first_slot(key, mask); s.slots[i] != 0; i = (i + 1) & mask)
      if (s.slots[i] == key) return share_verdict::duplicate;
    return share_verdict::seed_full;
  }
  return insert(s, nonce) ? share_verdict::ok : share_verdict::duplicate;
}

void share_set::forget(const unsigned char *seed) {
  std::lock_guard lock(mutex_);
  std::erase_if(seeds_,
                [&](const seed_nonces &s) { return std::memcmp(s.seed.data(), seed, 32) == 0; });
}

void share_set::clear() {
  std::lock_guard lock(mutex_);
  seeds_.clear();
}

size_t share_set::max_bytes() const {
  // The table doubles while at most half full: max_nonces of them fit in
  // the power of two at or above 2 * max_nonces.
  size_t slots = 16;
  while (slots < 2 * max_nonces_) slots *= 2;
  // The default of 2^20 nonces needs 2^21 slots, which is 16 MiB a seed.
  return max_seeds_ * (sizeof(seed_nonces) + slots * sizeof(uint64_t));
}

size_t share_set::bytes() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const seed_nonces &s : seeds_)
    total += sizeof(seed_nonces) + s.slots.size() * sizeof(uint64_t);
  return total;
}

void judge_shares(const share *shares, const unsigned char *computed, size_t count,
                  int min_zero_bits, share_set *accepted, share_check *out) {
  for (size_t i = 0; i < count; i++) {
    out[i] = judge(computed + 32 * i, shares[i].digest.data(), min_zero_bits);
    if (accepted != nullptr && out[i].verdict == share_verdict::ok)
      out[i].verdict = accepted->accept(shares[i].pair.seed, shares[i].pair.nonce);
  }
}

void check_shares(const halvo_model &model, const share *shares, size_t count, int min_zero_bits,
                  share_set *accepted, share_check *out, int threads) {
  std::vector<unsigned char> computed(32 * count);
  // Whole batches a claim and a claim a thread, so that no thread's last
  // pass runs part full; a thread's failure (no memory for its workspace)
  // is thrown here once every thread has returned.
  const auto batch = static_cast<uint64_t>(halvo::batch_size);
  const uint64_t batches = (count + batch - 1) / batch;
  // No more threads than batches, and at least one whatever `threads` says. For 10 batches and 4
  // threads a claim is (10 + 3) / 4 = 3 batches, so the claims are of 3, 3, 3 and 1.
  const uint64_t parts = std::clamp<uint64_t>(static_cast<uint64_t>(std::max(threads, 1)), 1,
                                              std::max<uint64_t>(batches, 1));
  if (count > 0)
    run_claims({static_cast<int>(parts), count, (batches + parts - 1) / parts * batch},
               [&](uint64_t begin, uint64_t end) {
                 std::vector<halvo::seed_nonce> pairs(end - begin);
                 for (uint64_t i = begin; i < end; i++) pairs[i - begin] = shares[i].pair;
                 digest_pairs(model, pairs.data(), pairs.size(), computed.data() + 32 * begin,
                              fitted_workspace(model));
               });
  judge_shares(shares, computed.data(), count, min_zero_bits, accepted, out);
}

}  // namespace halvo_services
