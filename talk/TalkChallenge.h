// The camera's answer to a talk upload that needs credentials: the last "WWW-Authenticate"
// challenge read, and the Basic and Digest answers to it. Both talk clients keep one.
//
// Contract:
// - Parse reads the lines from the first "WWW" in the reply up to an empty line or the last
//   "\r\n": a Basic line gives the text after "realm=" (quotes kept; what follows the fixed
//   30 or 29 characters of "WWW-Authenticate: Basic realm=" or "WWW-Authenticate:Basic
//   realm="); a Digest line gives realm, nonce and qop (between the first two double quotes
//   after the key) and the algorithm (quoted, else as written). Values are never cleared, so a
//   later reply without a challenge still counts. Every copy is bounded by the reply.
// - The Digest answer follows RFC 2617 with the fixed client nonce and nonce count 00000001
//   when the qop names "auth", RFC 2069 otherwise; "MD5-sess" rehashes HA1.
// - Not thread-safe: one client thread (or an owner thread while that thread is joined).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TalkChallenge {
  public:
    static constexpr int32_t kBasic = 0;
    static constexpr int32_t kDigest = 2;
    static constexpr const char* kClientNonce = "4k8m3p6q2r";
    static constexpr const char* kNonceCount = "00000001";

    // Reads a challenge; sets *kind to kBasic when a Basic realm is known, else kDigest when a
    // Digest realm is (else leaves it); true when either realm is known afterwards.
    bool Parse(std::string_view reply, int32_t* kind);

    // "Authorization: Basic " + Base64 of user:password + CRLF; empty when either is empty.
    static std::string BasicLine(const std::string& user, const std::string& password);
    // The Digest response for the method and uri.
    std::string Response(const std::string& method, const std::string& user,
                         const std::string& password, const std::string& uri) const;
    // The realm a Digest line names: the Digest realm, or the Basic one without it.
    const std::string& HeaderRealm() const {
        return digestRealm.empty() ? basicRealm : digestRealm;
    }

    std::string basicRealm;
    std::string nonce;
    std::string digestRealm;
    std::string qop;
    std::string algorithm;
};
