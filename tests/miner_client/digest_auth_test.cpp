/*
 * Checks the HTTP digest helpers. digest_response and digest_hash are compared with fixed known
 * answers for MD5 and SHA-256. parse_digest_challenge is checked on challenge values it must
 * accept or reject. digest_authorization and verify_digest_authorization are checked as a pair: a
 * header built for one request must verify only with the same method, URI, realm, user and
 * password.
 */
#include "miner_client/digest_auth.hpp"

#include <gtest/gtest.h>

namespace kelvan::miner_client {
namespace {

// The worked example of RFC 7616 §3.9.1 (same request, MD5 and SHA-256).
constexpr const char* USER = "Mufasa";
constexpr const char* PASSWORD = "Circle of Life";
constexpr const char* REALM = "http-auth@example.org";
constexpr const char* NONCE = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* CNONCE = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr const char* OPAQUE = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

// The arguments are algorithm, user, realm, password, method, URI, nonce, nonce count as eight hex
// digits, client nonce and qop.
TEST(DigestAuth, Rfc7616ExampleMd5) {
    EXPECT_EQ(digest_response("MD5", USER, REALM, PASSWORD, "GET", "/dir/index.html", NONCE, "00000001", CNONCE, "auth"),
              "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(DigestAuth, Rfc7616ExampleSha256) {
    EXPECT_EQ(digest_response("SHA-256", USER, REALM, PASSWORD, "GET", "/dir/index.html", NONCE, "00000001", CNONCE,
                              "auth"),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(DigestAuth, AntminerDefaultHtdigestLine) {
    // The stock firmware's htdigest entry for root/root.
    EXPECT_EQ(digest_hash("MD5", "root:antMiner Configuration:root"), "23c2a2d78c0d20ec069097d7d20c4392");
}

TEST(DigestAuth, ChallengeParsingAndHeaderRoundTrip) {
    // The qop list names both auth and auth-int, and qop_auth is set because auth is among them.
    auto c = parse_digest_challenge(std::string("Digest realm=\"") + REALM +
                                    "\", qop=\"auth, auth-int\", algorithm=MD5, nonce=\"" + NONCE + "\", opaque=\"" +
                                    OPAQUE + "\"");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->realm, REALM);
    EXPECT_EQ(c->nonce, NONCE);
    EXPECT_EQ(c->opaque, OPAQUE);
    EXPECT_TRUE(c->qop_auth);
    EXPECT_FALSE(c->stale);
    // Nonce count 1 and a fixed client nonce make the header repeatable, so its response equals
    // the known MD5 value above.
    const std::string header = digest_authorization(*c, USER, PASSWORD, "GET", "/dir/index.html", 1, CNONCE);
    EXPECT_NE(header.find("response=\"8ca523f5e9506fed4657c9700eebdbec\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos);
    EXPECT_TRUE(verify_digest_authorization(header, "GET", "/dir/index.html", REALM, USER, PASSWORD));
    // A different password, method or URI changes the expected response, so verification fails.
    EXPECT_FALSE(verify_digest_authorization(header, "GET", "/dir/index.html", REALM, USER, "wrong"));
    EXPECT_FALSE(verify_digest_authorization(header, "POST", "/dir/index.html", REALM, USER, PASSWORD));
    EXPECT_FALSE(verify_digest_authorization(header, "GET", "/other", REALM, USER, PASSWORD));
}

TEST(DigestAuth, RejectsWhatItCannotAnswer) {
    EXPECT_FALSE(parse_digest_challenge("Basic realm=\"x\""));
    EXPECT_FALSE(parse_digest_challenge("Digest realm=\"x\""));                          // no nonce
    // An algorithm that cannot be answered makes the whole challenge fail to parse.
    EXPECT_FALSE(parse_digest_challenge("Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512-256"));
    // A quoted value without its closing quote fails the parse.
    EXPECT_FALSE(parse_digest_challenge("Digest realm=\"unterminated, nonce=\"n\""));
    EXPECT_FALSE(parse_digest_challenge(""));
    // stale given in capitals, TRUE, still sets the flag.
    auto stale = parse_digest_challenge("Digest realm=\"r\", nonce=\"n\", stale=TRUE");
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->stale);
    EXPECT_FALSE(stale->qop_auth);  // RFC 2069 form: response without qop
    const std::string h = digest_authorization(*stale, "u", "p", "GET", "/", 1, "c");
    // Without qop the header has no qop field, and it still verifies.
    EXPECT_EQ(h.find("qop="), std::string::npos);
    EXPECT_TRUE(verify_digest_authorization(h, "GET", "/", "r", "u", "p"));
}

}  // namespace
}  // namespace kelvan::miner_client
