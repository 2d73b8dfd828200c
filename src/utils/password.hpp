#pragma once
// Sign-in passwords are stored only as salted one-way hashes (argon2id, libsodium's
// self-describing string form), and random secrets come from the system CSPRNG.
#include <string>
#include <string_view>

namespace kelvan::utils {

// Throws std::runtime_error when libsodium cannot be initialised or runs out of memory.
std::string hash_password(std::string_view password);
// False for a wrong password and for a stored text that is not a hash of ours.
bool verify_password(std::string_view password, const std::string& stored_hash);
// length characters drawn uniformly from [A-Za-z0-9].
std::string random_token(std::size_t length);
// n random bytes.
std::string random_bytes(std::size_t n);

}  // namespace kelvan::utils
