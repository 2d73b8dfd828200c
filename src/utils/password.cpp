/*
 * Wraps libsodium. Every function first calls ensure_sodium, so callers need no set-up step.
 * Hashes are stored in libsodium's self-contained string form, which verify_password reads back
 * with its own parameters.
 */
#include "utils/password.hpp"

#include <sodium.h>

#include <stdexcept>

namespace kelvan::utils {

static void ensure_sodium() {
    // sodium_init returns 0 the first time and 1 once it is already initialised, so only a
    // negative result counts as failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
}

std::string hash_password(std::string_view password) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    // Interactive limits keep a sign-in under a second on the small box the agent runs on.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return std::string(out);
}

bool verify_password(std::string_view password, const std::string& stored_hash) {
    ensure_sodium();
    // The output buffer of hash_password holds crypto_pwhash_STRBYTES bytes including the
    // terminating NUL, so a real stored hash is always shorter; empty or longer text is refused
    // without calling libsodium.
    if (stored_hash.empty() || stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

std::string random_token(std::size_t length) {
    ensure_sodium();
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(length, '\0');
    // sizeof(alphabet) - 1 = 62 leaves out the terminating NUL, and randombytes_uniform(62) gives
    // 0..61 without modulo bias.
    for (auto& c : out) c = alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    return out;
}

std::string random_bytes(std::size_t n) {
    ensure_sodium();
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

}  // namespace kelvan::utils
