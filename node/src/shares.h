// The share-checking functions of the addon: the zero-bit count, a share
// checked on the calling thread or on the libuv pool, a list of shares
// checked with a verdict each, the set of accepted shares, and the verifier
// that batches shares arriving one at a time. The checks are the services'
// (shares.h, verifier.h); this file converts their arguments and settles
// their promises.
#ifndef HALVO_NODE_SHARES_H
#define HALVO_NODE_SHARES_H

#include <node_api.h>

namespace halvo_node {

// Adds the functions to the addon's exports.
void register_shares(napi_env env, napi_value exports);

}  // namespace halvo_node

#endif
