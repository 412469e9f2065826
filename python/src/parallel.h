// Work spread over threads that run without the GIL, the calling thread
// among them and still answering Ctrl-C.
#ifndef HALVO_PY_PARALLEL_H
#define HALVO_PY_PARALLEL_H

#include <cstdint>
#include <functional>

namespace halvo_py {

// Whether the calling thread is the one Python runs signal handlers on (its
// main thread): elsewhere a check of them finds nothing and costs the GIL.
// Called with the GIL held.
bool handles_signals();

// Runs step(begin, end) over [0, total) in claims of `chunk`, handed out in
// increasing order, on up to `threads` threads, the calling thread one of
// them; returns when all have returned. Called with the GIL held; releases
// it while working. On Python's main thread it takes the GIL back about
// ten times a second, between claims, to run the signal handlers: when one
// raises (KeyboardInterrupt), no further claim is started and the exception
// is raised once every thread has returned. An exception thrown by `step`
// stops the claims too, and the first one is thrown once every thread has
// returned. `step` must not touch Python objects.
void run_claims(int threads, uint64_t total, uint64_t chunk,
                const std::function<void(uint64_t begin, uint64_t end)> &step);

}  // namespace halvo_py

#endif
