/*
 * Builds and checks HTTP Digest credentials with OpenSSL hashes, working on strings only.
 * parse_digest_params splits a header into lower-cased keys and unescaped values. The client side
 * reads a challenge from it with parse_digest_challenge and answers with digest_authorization. The
 * server side checks an answer with verify_digest_authorization. Both sides go through
 * digest_response, so client and verifier compute the same hash chain. Every caller detects an
 * unsupported algorithm by getting an empty string back from digest_hash.
 */
#include "miner_client/digest_auth.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace kelvan::miner_client {
namespace {

// Lower-cases a copy byte by byte. The unsigned char cast keeps bytes above 0x7F inside the range
// tolower accepts.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Case-insensitive equality by comparing lowered copies; used for the scheme word, algorithm names
// and the -sess suffix.
bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Strips a case-insensitive "-sess" suffix: "MD5-sess" gives "MD5" and "sha-256-SESS" gives
// "sha-256". The size > 5 test leaves a bare "-sess" unchanged, so that name is then an unknown
// algorithm.
std::string_view base_algorithm(std::string_view algorithm) {
    if (algorithm.size() > 5 && iequals(algorithm.substr(algorithm.size() - 5), "-sess")) {
        return algorithm.substr(0, algorithm.size() - 5);
    }
    return algorithm;
}

// True exactly when base_algorithm removed a suffix, which shows as a change in length.
bool is_sess(std::string_view algorithm) { return base_algorithm(algorithm).size() != algorithm.size(); }

}  // namespace

std::string digest_hash(std::string_view algorithm, std::string_view data) {
    const auto base = base_algorithm(algorithm);
    const EVP_MD* md = nullptr;
    // An empty base name counts as MD5, the Digest default.
    if (base.empty() || iequals(base, "MD5")) {
        md = EVP_md5();
    } else if (iequals(base, "SHA-256")) {
        md = EVP_sha256();
    } else {
        // Unknown algorithm: the empty string is the failure signal that every caller tests for,
        // usually by hashing "".
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // A failing OpenSSL call gives the same empty signal as an unknown algorithm.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    // Two lower-case hex characters per byte, high nibble first: byte 0xA3 becomes "a3". MD5
    // yields 32 characters and SHA-256 yields 64.
    for (unsigned i = 0; i < len; ++i) {
        text.push_back(hex[out[i] >> 4]);
        text.push_back(hex[out[i] & 0xF]);
    }
    return text;
}

std::optional<std::map<std::string, std::string>> parse_digest_params(std::string_view header) {
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    };
    skip_ws();
    // The scheme word ends at the first space or tab, or at the end. So "Digestrealm=x" is
    // rejected as another scheme, while a bare "Digest" yields an empty map.
    const std::size_t scheme_end = std::min(header.find_first_of(" \t", i), header.size());
    if (!iequals(header.substr(i, scheme_end - i), "Digest")) return std::nullopt;
    i = scheme_end;
    std::map<std::string, std::string> params;
    while (i < header.size()) {
        skip_ws();
        // Runs of commas and blanks between parameters are skipped, so "a=1,, b=2" parses as two
        // parameters.
        while (i < header.size() && header[i] == ',') {
            ++i;
            skip_ws();
        }
        if (i >= header.size()) break;
        const std::size_t eq = header.find('=', i);
        // If no '=' is left, the text cannot be a parameter. The whole header is then rejected
        // rather than partly parsed.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = lower(header.substr(i, eq - i));
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        i = eq + 1;
        skip_ws();
        std::string value;
        // Quoted value: a backslash takes the next character literally, so the quoted text x\"y
        // yields x"y.
        if (i < header.size() && header[i] == '"') {
            ++i;
            bool closed = false;
            while (i < header.size()) {
                char c = header[i++];
                if (c == '\\' && i < header.size()) {
                    value.push_back(header[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            // A missing closing quote fails the whole parse.
            if (!closed) return std::nullopt;
        } else {
            // Unquoted token: it runs to the next comma or the end, with trailing blanks trimmed.
            // Leading blanks were already skipped.
            const std::size_t end = std::min(header.find(',', i), header.size());
            value = std::string(header.substr(i, end - i));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            i = end;
        }
        // An empty key, as in "=x", fails the parse. A repeated key keeps its last value.
        if (key.empty()) return std::nullopt;
        params[key] = value;
    }
    return params;
}

std::optional<DigestChallenge> parse_digest_challenge(std::string_view www_authenticate) {
    auto params = parse_digest_params(www_authenticate);
    if (!params) return std::nullopt;
    DigestChallenge c;
    auto get = [&](const char* k) -> std::string {
        auto it = params->find(k);
        return it == params->end() ? std::string{} : it->second;
    };
    c.realm = get("realm");
    c.nonce = get("nonce");
    c.opaque = get("opaque");
    // An absent or empty algorithm parameter keeps the MD5 default.
    if (auto alg = get("algorithm"); !alg.empty()) c.algorithm = alg;
    // stale is compared case-insensitively, so "TRUE" and "true" both set it.
    c.stale = lower(get("stale")) == "true";
    // realm must be present but may be empty; nonce must be non-empty.
    if (c.nonce.empty() || params->find("realm") == params->end()) return std::nullopt;
    // Rejects algorithms digest_hash cannot compute, such as "SHA-512-256", so no response is
    // later built from empty hashes.
    if (digest_hash(c.algorithm, "").empty()) return std::nullopt;
    // qop is a comma-separated list of options; only "auth" (no body integrity) is used.
    const std::string qop = lower(get("qop"));
    std::size_t pos = 0;
    // The <= bound also visits the last item. An empty qop gives one empty item and leaves
    // qop_auth false. Example: "auth-int, auth" yields "auth-int" and "auth", so qop_auth is set,
    // while "auth-int" alone leads to the RFC 2069 form.
    while (pos <= qop.size()) {
        std::size_t end = std::min(qop.find(',', pos), qop.size());
        std::string item = qop.substr(pos, end - pos);
        // An all-blank item becomes empty: find_first_not_of returns npos, and erase then clears
        // to the end.
        item.erase(0, item.find_first_not_of(" \t"));
        if (auto last = item.find_last_not_of(" \t"); last != std::string::npos) item.erase(last + 1);
        if (item == "auth") c.qop_auth = true;
        pos = end + 1;
    }
    return c;
}

std::string digest_response(std::string_view algorithm, std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method, std::string_view uri,
                            std::string_view nonce, std::string_view nc, std::string_view cnonce,
                            std::string_view qop) {
    // HA1 = H(user:realm:password) and HA2 = H(method:uri), each as lower-case hex text, which is
    // then hashed again with the nonce.
    std::string a1 = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
    std::string ha1 = digest_hash(algorithm, a1);
    // The -sess variants rehash HA1 with nonce and cnonce, binding it to this exchange.
    if (is_sess(algorithm)) {
        ha1 = digest_hash(algorithm, ha1 + ":" + std::string(nonce) + ":" + std::string(cnonce));
    }
    const std::string ha2 = digest_hash(algorithm, std::string(method) + ":" + std::string(uri));
    // Without qop the result is H(HA1:nonce:HA2); nc and cnonce are not used.
    if (qop.empty()) return digest_hash(algorithm, ha1 + ":" + std::string(nonce) + ":" + ha2);
    return digest_hash(algorithm, ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" +
                                      std::string(cnonce) + ":" + std::string(qop) + ":" + ha2);
}

namespace {
// Escapes only the quote and the backslash, the exact inverse of the quoted-value parsing, so
// realm, nonce and opaque survive a round trip.
std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
}  // namespace

std::string digest_authorization(const DigestChallenge& challenge, std::string_view user,
                                 std::string_view password, std::string_view method, std::string_view uri,
                                 unsigned nonce_count, std::string_view cnonce) {
    char nc[16];
    // nonce_count as eight lower-case hex digits: 1 gives 00000001 and 255 gives 000000ff.
    std::snprintf(nc, sizeof nc, "%08x", nonce_count);
    // Without qop_auth, the empty qop selects the RFC 2069 response, and the qop, nc and cnonce
    // fields are left out of the header.
    const std::string qop = challenge.qop_auth ? "auth" : "";
    const std::string response = digest_response(challenge.algorithm, user, challenge.realm, password, method,
                                                 uri, challenge.nonce, nc, cnonce, qop);
    // The algorithm is written as a bare token; realm and nonce are echoed from the challenge.
    std::string h = "Digest username=" + quoted(user) + ", realm=" + quoted(challenge.realm) +
                    ", nonce=" + quoted(challenge.nonce) + ", uri=" + quoted(uri) +
                    ", algorithm=" + challenge.algorithm + ", response=" + quoted(response);
    if (challenge.qop_auth) h += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce);
    // opaque is echoed only when the server sent one.
    if (!challenge.opaque.empty()) h += ", opaque=" + quoted(challenge.opaque);
    return h;
}

bool verify_digest_authorization(std::string_view authorization, std::string_view method, std::string_view target,
                                 std::string_view realm, std::string_view user, std::string_view password,
                                 std::string* nonce_out) {
    auto params = parse_digest_params(authorization);
    if (!params) return false;
    auto get = [&](const char* k) -> std::string {
        auto it = params->find(k);
        return it == params->end() ? std::string{} : it->second;
    };
    // username, realm and uri must match byte for byte, and uri must equal the request target the
    // server saw.
    if (get("username") != user || get("realm") != realm || get("uri") != target) return false;
    std::string algorithm = get("algorithm");
    // No algorithm parameter means MD5, as on the client side.
    if (algorithm.empty()) algorithm = "MD5";
    if (digest_hash(algorithm, "").empty()) return false;
    const std::string qop = get("qop");
    // qop is compared without lower-casing, so only none or exactly "auth" passes.
    if (!qop.empty() && qop != "auth") return false;
    // Recomputed from the client's own nonce, nc and cnonce. Whether the nonce was issued is left
    // to the caller.
    const std::string expected = digest_response(algorithm, user, realm, password, method, get("uri"),
                                                 get("nonce"), get("nc"), get("cnonce"), qop);
    // Lower-cased because digest_hash yields lower-case hex and a client may send upper case.
    const std::string given = lower(get("response"));
    // Constant-time compare: the simulator is a test peer, but the habit costs nothing.
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Every byte difference is ORed in without an early exit, so the time taken does not depend on
    // where the first mismatch lies.
    for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    if (diff != 0) return false;
    // The nonce is reported only on success.
    if (nonce_out) *nonce_out = get("nonce");
    return true;
}

}  // namespace kelvan::miner_client
