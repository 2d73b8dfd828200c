#pragma once
// HTTP Digest access authentication (RFC 7616, with the RFC 2617 / RFC 2069 forms that
// embedded web servers such as lighttpd still send). Pure code, no I/O: the client side
// builds an Authorization header from a WWW-Authenticate challenge, the server side
// (used by the miner simulator) parses an Authorization header and checks it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvan::miner_client {

// Lower-case hex digest of `data` with "MD5" or "SHA-256" (names as in the algorithm
// parameter, case-insensitive, "-sess" suffix ignored). Empty for an unknown algorithm.
std::string digest_hash(std::string_view algorithm, std::string_view data);

// Parameters of an auth header after the scheme word ("Digest realm="x", nonce=...").
// Keys are lower-cased; quoted values are unescaped. Nothing for another scheme.
std::optional<std::map<std::string, std::string>> parse_digest_params(std::string_view header);

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;         // empty when absent
    std::string algorithm = "MD5";
    bool qop_auth = false;      // the server offered qop="auth"
    bool stale = false;         // the nonce expired; the credentials themselves were right
};

// A Digest challenge from a WWW-Authenticate value; nothing when it is not Digest, lacks
// realm or nonce, or names an algorithm we cannot compute.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view www_authenticate);

// The request-digest ("response") of RFC 7616 §3.4.1 (qop=auth) or, with empty qop, the
// RFC 2069 form. `nc` is the 8-hex-digit nonce count.
std::string digest_response(std::string_view algorithm, std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method, std::string_view uri,
                            std::string_view nonce, std::string_view nc, std::string_view cnonce,
                            std::string_view qop);

// A complete Authorization header value for one request.
std::string digest_authorization(const DigestChallenge& challenge, std::string_view user,
                                 std::string_view password, std::string_view method, std::string_view uri,
                                 unsigned nonce_count, std::string_view cnonce);

// Server side: true when `authorization` is a Digest answer for `method` with the right
// user and password in `realm`. The caller checks separately that the nonce is one it issued.
bool verify_digest_authorization(std::string_view authorization, std::string_view method, std::string_view target,
                                 std::string_view realm, std::string_view user, std::string_view password,
                                 std::string* nonce_out = nullptr);

}  // namespace kelvan::miner_client
