/*
 * Builds and checks stateless sign-in tokens, and loads the credentials they are bound to.
 * make_token and check_token share mac, so a token checks only while its login, expiry and the
 * password hash stay as they were at issue. base64url keeps the login and mac free of dots, which
 * check_token uses to split the three parts.
 */
#include "server/auth.hpp"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utils/paths.hpp"

namespace kelvan::server {

namespace {

std::string base64url(std::string_view data) {
    // The encoded length libsodium reports counts a terminating NUL, which the resize below trims
    // off.
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
    // Decoded data is never longer than its text, so text.size() bytes suffice. Because no
    // characters are ignored, a dot or any other character outside the URL-safe alphabet makes
    // decoding fail.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string mac(std::string_view secret, std::string_view login, long long expiry, std::string_view hash) {
    // Length-prefixed fields, so that no two (login, expiry, hash) triples share a message.
    // The expiry text must be a named object: a temporary inside the list below would die
    // before the loop reads it, leaving the expiry out of the MAC (forgeable lifetimes).
    const std::string expiry_text = std::to_string(expiry);
    std::string message;
    // For login 'ab', expiry 100 and hash 'h', the message is '2:ab3:1001:h'.
    for (std::string_view field : {login, std::string_view(expiry_text), hash}) {
        message += std::to_string(field.size());
        message += ':';
        message += field;
    }
    crypto_auth_hmacsha256_state state;
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, out);
    // Returns 32 raw bytes: make_token encodes them, and check_token compares them raw.
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string make_token(std::string_view secret, const Credentials& credentials, long long expiry_unix) {
    return base64url(credentials.login) + "." + std::to_string(expiry_unix) + "." +
           base64url(mac(secret, credentials.login, expiry_unix, credentials.password_hash));
}

std::optional<std::string> check_token(std::string_view secret, std::string_view token, const Credentials& credentials,
                                       long long now_unix) {
    // An empty stored hash rejects every token before any parsing.
    if (credentials.password_hash.empty()) return std::nullopt;
    auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    auto dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    auto login = from_base64url(token.substr(0, dot1));
    auto expiry_text = token.substr(dot1 + 1, dot2 - dot1 - 1);
    // Everything after the second dot is the mac, so a third dot lands in it and fails decoding.
    auto given_mac = from_base64url(token.substr(dot2 + 1));
    long long expiry = 0;
    auto [end, ec] = std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
    if (!login || !given_mac || ec != std::errc() || end != expiry_text.data() + expiry_text.size()) return std::nullopt;
    // A token expiring exactly at now_unix already counts as expired.
    if (expiry <= now_unix || *login != credentials.login) return std::nullopt;
    const std::string expected = mac(secret, *login, expiry, credentials.password_hash);
    // sodium_memcmp takes the same time wherever the bytes differ, once the lengths agree.
    if (given_mac->size() != expected.size() || sodium_memcmp(given_mac->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    return login;
}

CredentialsSource config_file_credentials() {
    // Each call reopens and reparses the file, so a changed login or password applies at the next
    // check.
    return []() -> std::optional<Credentials> {
        std::ifstream in(utils::config_path());
        if (!in) return std::nullopt;
        try {
            auto doc = nlohmann::json::parse(in);
            const auto& auth = doc.at("config").at(0).at("auth");
            // The file's 'password' member is taken as the stored hash; a missing member, a wrong
            // type or a malformed file throws and yields nullopt.
            Credentials c{auth.at("login").get<std::string>(), auth.at("password").get<std::string>()};
            if (c.password_hash.empty()) return std::nullopt;
            return c;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

}  // namespace kelvan::server
