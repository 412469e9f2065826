// The cores a run may use.
#ifndef HALVO_SERVICES_CORES_H
#define HALVO_SERVICES_CORES_H

namespace halvo_services {

// The processors this process may run on (its affinity mask), at least 1.
int available_cores();

}  // namespace halvo_services

#endif
