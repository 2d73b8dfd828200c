#pragma once
// Sign-in tokens. A token is stateless: base64url(login) "." expiry "." base64url(mac),
// where mac = HMAC-SHA256 under the server secret over login, expiry and the stored
// password hash. Changing the password (a new hash) or the secret ends every token.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvan::server {

struct Credentials {
    std::string login;
    std::string password_hash;  // argon2id string form (utils::hash_password)
};

// Reads the sign-in credentials afresh; nullopt when none are configured (then nobody can
// sign in). May block (file read); called on the worker pool.
using CredentialsSource = std::function<std::optional<Credentials>()>;

// The default source: the configuration file's main section "auth"
// (config[0].auth.login / .password) at utils::config_path().
CredentialsSource config_file_credentials();

std::string make_token(std::string_view secret, const Credentials& credentials, long long expiry_unix);
// The token's login when it is well formed, unexpired at now_unix, names the current login
// and its mac matches the current password hash; nullopt otherwise.
std::optional<std::string> check_token(std::string_view secret, std::string_view token, const Credentials& credentials,
                                       long long now_unix);

long long unix_now();

}  // namespace kelvan::server
