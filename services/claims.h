// Work over a range shared out in claims among threads, the calling thread
// one of them.
#ifndef HALVO_SERVICES_CLAIMS_H
#define HALVO_SERVICES_CLAIMS_H

#include <cstdint>
#include <functional>

namespace halvo_services {

struct claims {
  int threads;     // at most; no more start than there are claims
  uint64_t total;  // the range, [0, total)
  uint64_t chunk;  // a claim, the last one shorter
  // Where set, asked on the calling thread between its claims and, once
  // they are done, while it waits for the others, about ten times a
  // second: true starts no further claim (a front end's interrupt, a
  // model found cut).
  std::function<bool()> poll = {};
};

// Runs step(begin, end) over the claims, handed out in increasing order;
// returns once every thread has returned, true unless `poll` stopped the
// claims. An exception thrown by `step` stops them too, and the first one
// is thrown here. Where no further thread can be started, those started
// share the work.
bool run_claims(const claims &c, const std::function<void(uint64_t begin, uint64_t end)> &step);

}  // namespace halvo_services

#endif
