/*
 * Reads a camera's authentication challenge and computes the credentials that answer it. Parse
 * stores what it finds in the object's fields, and Response later hashes those fields with the
 * user's data, so Parse has to come first for a Digest answer. BasicLine needs no stored state.
 */
#include "talk/TalkChallenge.h"

#include "base/Base64.h"
#include "base/Md5.h"
#include "base/UrlEncode.h"

namespace {

// substr clamps to the text, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

}  // namespace

bool TalkChallenge::Parse(std::string_view reply, int32_t* kind) {
    const size_t www = reply.find("WWW");
    if (www != std::string_view::npos) {
        std::string_view rest = reply.substr(www);
        while (true) {
            const size_t end = rest.find("\r\n");
            // An empty line ends the headers, which keeps a body after it out of the search; a
            // last line without CRLF is not read.
            if (end == std::string_view::npos || end == 0) {
                break;
            }
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + 2);
            // The realm texts are what follows "realm=" (quotes kept); a line too short to
            // reach it gives an empty realm.
            if (StartsWith(line, "WWW-Authenticate: Basic")) {
                basicRealm = line.size() > 30 ? std::string(line.substr(30)) : std::string();
            } else if (StartsWith(line, "WWW-Authenticate:Basic")) {
                basicRealm = line.size() > 29 ? std::string(line.substr(29)) : std::string();
            } else if (StartsWith(line, "WWW-Authenticate: Digest")) {
                std::string_view params = line.size() > 25 ? line.substr(25) : std::string_view();
                while (!params.empty()) {
                    const size_t comma = params.find(',');
                    // Trimming lets a key after ", " match at the start of its piece, and matching
                    // only there keeps "cnonce=" from being taken for "nonce=".
                    const std::string_view piece = TrimLeft(params.substr(0, comma));
                    params = comma == std::string_view::npos ? std::string_view()
                                                             : params.substr(comma + 1);
                    std::string value;
                    if (StartsWith(piece, "realm=")) {
                        ExtractDelimitedValue(piece, "realm=", '"', '"', value);
                        digestRealm = value;
                    } else if (StartsWith(piece, "nonce=")) {
                        ExtractDelimitedValue(piece, "nonce=", '"', '"', value);
                        nonce = value;
                    } else if (StartsWith(piece, "qop=")) {
                        ExtractDelimitedValue(piece, "qop=", '"', '"', value);
                        qop = value;
                    } else if (StartsWith(piece, "algorithm=")) {
                        ExtractDelimitedValue(piece, "algorithm=", '"', '"', value);
                        // An unquoted algorithm=MD5 that extracts as empty is taken from character
                        // 10 on, giving MD5.
                        if (value.empty()) {
                            value = std::string(piece.substr(10));
                        }
                        algorithm = value;
                    }
                }
            }
        }
    }
    if (!basicRealm.empty()) {
        *kind = kBasic;
    } else if (!digestRealm.empty()) {
        *kind = kDigest;
    }
    return !basicRealm.empty() || !digestRealm.empty();
}

std::string TalkChallenge::BasicLine(const std::string& user, const std::string& password) {
    if (user.empty() || password.empty()) {
        return {};
    }
    const std::string pair = user + ":" + password;
    // A pair of 5 bytes gets 4 * (7 / 3) + 1 = 9 characters: 8 of Base64 and a spare one, which
    // the resize to the returned length cuts off.
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<int>(pair.size()));
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "Authorization: Basic " + encoded + "\r\n";
}

// Method and uri must be those of the request being sent, since the server hashes its own view of
// them and compares.
std::string TalkChallenge::Response(const std::string& method, const std::string& user,
                                    const std::string& password, const std::string& uri) const {
    std::string ha1 = Md5HexDigest(user + ":" + digestRealm + ":" + password);
    // The session variant hashes the hex text of the first digest again with both nonces, so this
    // must come before either response form.
    if (algorithm.find("MD5-sess") != std::string::npos) {
        ha1 = Md5HexDigest(ha1 + ":" + nonce + ":" + kClientNonce);
    }
    const std::string ha2 = Md5HexDigest(method + ":" + uri);
    if (qop.find("auth") != std::string::npos) {
        return Md5HexDigest(ha1 + ":" + nonce + ":" + kNonceCount + ":" + kClientNonce + ":" + qop +
                            ":" + ha2);
    }
    return Md5HexDigest(ha1 + ":" + nonce + ":" + ha2);
}
