// Reads of a mapped model that survive the file being cut short under them:
// a SIGBUS raised by such a read returns control to the guarded call, on
// the thread that faulted, instead of ending the process. For front ends
// that live on after a model fails (the Python module, long-lived workers);
// the tool ends the command instead (exit_on_model_fault).
#ifndef HALVO_SERVICES_MAPPING_GUARD_H
#define HALVO_SERVICES_MAPPING_GUARD_H

#include <cstddef>
#include <type_traits>

namespace halvo_services {

// Installs the process's SIGBUS handler for guarded reads, or again when
// another handler has replaced it since; the handler it replaces still gets
// every SIGBUS that no guarded read on the faulting thread raised (a fault
// elsewhere, a signal sent by kill). Thread-safe; cheap when already
// installed. guarded_read installs it too.
void guard_mappings();

// Runs read(context) on this thread with a recovery point for faults at
// addresses in [base, base + size). Returns true when read returned, false
// when a SIGBUS at such an address cut it short. Control then leaves read's
// frames without unwinding them, so read must hold nothing that needs
// releasing: no locks, no C++ objects with destructors, no allocations but
// ones that may leak once. Guarded reads nest; the innermost one recovers.
// read must not throw: an exception that leaves it ends the process.
bool guarded_read_raw(const void *base, size_t size, void (*read)(void *) noexcept, void *context);

template <class Read>
bool guarded_read(const void *base, size_t size, Read &&read) {
  using plain = std::remove_reference_t<Read>;
  return guarded_read_raw(
      base, size, [](void *r) noexcept { (*static_cast<plain *>(r))(); },
      const_cast<void *>(static_cast<const void *>(&read)));
}

}  // namespace halvo_services

#endif
