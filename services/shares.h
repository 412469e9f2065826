// Checking shares as a pool does: a share is a seed, a nonce and the digest
// a miner claims for them, and it is good when the digest is the model's
// digest of the pair and has at least the pool's number of zero bits. The
// bit count, the verdicts, the set of accepted shares that refuses a
// resubmitted one, and the check of a list, written once for the tool, the
// verifier and the bindings.
#ifndef HALVO_SERVICES_SHARES_H
#define HALVO_SERVICES_SHARES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "eval/eval.h"
#include "halvo.h"

namespace halvo_services {

// The zero bits that start a digest, 0 to 256, counted from bit 0 of byte 0
// upward: bit k is bit k % 8 (least significant first) of byte k / 8. The
// search's count: its hits are the digests with at least K of them.
int zero_bits(const unsigned char *digest);

struct share {
  halvo::seed_nonce pair;
  std::array<unsigned char, 32> digest;  // as claimed
};

enum class share_verdict {
  ok,                 // the right digest, with enough zero bits
  mismatch,           // not the model's digest of the pair
  too_few_zero_bits,  // the right digest, with fewer zero bits than asked
  duplicate,          // good, but its seed and nonce were accepted before
  seed_full,          // good, but its seed holds as many accepted nonces as the set keeps
  error,              // the share could not be read: a front end's verdict, with its reason
};

// The one spelling every front end gives a verdict, the tool's JSON one:
// "ok", "mismatch", "too_few_zero_bits", "duplicate", "seed_full", "error".
std::string_view verdict_name(share_verdict v);

struct share_check {
  share_verdict verdict;
  int zero_bits;  // of the digest computed
};

// The verdict on a claim, given the digest computed for its pair: the
// digest first, then its zero bits; no duplicate check.
share_check judge(const unsigned char *computed, const unsigned char *claimed, int min_zero_bits);

// The (seed, nonce) pairs of the shares accepted, so that a share sent again
// is a duplicate rather than good. Its memory is bounded: it holds the
// nonces of at most `max_seeds` seeds, at most `max_nonces` a seed. A seed
// it does not hold, once it holds max_seeds, drops the seed that came first
// (a pool that moves to a new seed drops the old one's nonces with it); a
// seed that holds max_nonces refuses further nonces (seed_full), as a
// flood of shares does not raise the bound. Keep max_seeds at least the
// seeds a pool accepts shares for at once. Safe to share between threads.
class share_set {
 public:
  explicit share_set(size_t max_seeds = 1, size_t max_nonces = size_t{1} << 20);

  // ok when (seed, nonce) is new and is now held, duplicate when it was
  // held, seed_full when it is new but the seed has no room.
  share_verdict accept(const unsigned char *seed, uint32_t nonce);

  // Drops one seed's nonces, or every seed's.
  void forget(const unsigned char *seed);
  void clear();

  size_t max_seeds() const { return max_seeds_; }
  size_t max_nonces() const { return max_nonces_; }
  // The most the nonces can take: 8 bytes a nonce at the largest table.
  size_t max_bytes() const;
  // What they take now.
  size_t bytes() const;

 private:
  // An open-addressed table of nonce + 1 (0 marks a free slot), grown by
  // doubling while at most half full.
  struct seed_nonces {
    std::array<unsigned char, 32> seed;
    std::vector<uint64_t> slots;
    size_t count = 0;
  };
  static bool insert(seed_nonces &s, uint32_t nonce);

  size_t max_seeds_, max_nonces_;
  mutable std::mutex mutex_;
  std::deque<seed_nonces> seeds_;  // in order of first arrival
};

// out[i] = the verdict on shares[i], whose pair's digest is computed[32*i ..
// 32*i+31], in list order: with `accepted` set, a good share is recorded in
// it, and a share already there (an earlier one of the list too) is a
// duplicate.
void judge_shares(const share *shares, const unsigned char *computed, size_t count,
                  int min_zero_bits, share_set *accepted, share_check *out);

// The whole check of a list: the digests on `threads` threads (a share
// alone or a few on one thread through halvo_eval, by the crossover), then
// judge_shares. A model cut short under it reads as zero pages
// (model_watch.h): the caller checks its model's cut flag afterwards.
void check_shares(const halvo_model &model, const share *shares, size_t count, int min_zero_bits,
                  share_set *accepted, share_check *out, int threads = 1);

}  // namespace halvo_services

#endif
