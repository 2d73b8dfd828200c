#pragma once
// Failure kinds of miner access besides the shared ones of models/errors.hpp. The job
// commands tell them apart to choose the prefix of their own failure text:
// - MinerOperationError: a reboot or locate-LED request failed after the miner was found;
// - MinerAccessError: everything else of a control operation (a failed look-up, the sleep
//   and resume wrappers);
// - IcmpPermissionError: the process may not send ICMP at all (the polling loop treats it
//   like a ping failure);
// and miner_client::MinerError for a failure of the client library that was not wrapped.
#include <stdexcept>
#include <string>

#include "miner_client/miner_client.hpp"

namespace kelvan::miners {

class MinerAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MinerOperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IcmpPermissionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The client library's failures that mean the miner's own API refused or garbled the
// request (as opposed to a time-out, an unreachable address or a bad argument).
inline bool is_api_error(miner_client::ErrorKind kind) {
    return kind == miner_client::ErrorKind::protocol || kind == miner_client::ErrorKind::auth ||
           kind == miner_client::ErrorKind::unsupported;
}

}  // namespace kelvan::miners
