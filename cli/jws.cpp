/*
 * Turns the text of a JWT into decoded segments, or throws a Problem at the first rule it breaks.
 * Characters are checked first, then the segment count, the decoding, the signature's size, the
 * header and last the payload. The signature itself is not verified here: the caller does that
 * over signing_input.
 */
#include "jws.h"

#include <algorithm>

#include "base64url.h"
#include "json.h"
#include "problem.h"
#include "quorvel.h"
#include "text.h"

namespace {

// Refuses anything but base64url digits and dots: padding, whitespace and
// line ends included.
void CheckJwsCharacters(const std::string &jwt)
{
    for (size_t i = 0; i < jwt.size(); i++) {
        if (jwt[i] != '.' && !IsBase64UrlDigit(jwt[i])) {
            const bool line_end = jwt[i] == '\n' && i + 1 == jwt.size();
            throw Problem{"the JWT holds " + Describe(jwt[i]) + " at position " +
                          std::to_string(i + 1) + (line_end ? " (a line end at its end)" : "") +
                          "; a compact JWS is base64url digits and two dots, nothing else"};
        }
    }
}

// Splits a compact JWS into its three segments and decodes them.
CompactJws SplitCompactJws(const std::string &jwt)
{
    // Must come first: it also refuses a NUL, so signing_input can later go to the library as a C
    // string without being cut short.
    CheckJwsCharacters(jwt);
    const auto dots = std::count(jwt.begin(), jwt.end(), '.');
    if (dots != 2) {
        throw Problem{"the JWT has " + std::to_string(dots + 1) + " segments; a compact JWS " +
                      "has three, header.payload.signature"};
    }
    const size_t first = jwt.find('.');
    // With exactly two dots neither find fails. For "ab.cd.ef" first is 2 and second is 5, so
    // signing_input is "ab.cd" and the payload is 2 characters from position 3.
    const size_t second = jwt.find('.', first + 1);
    CompactJws jws;
    jws.signing_input = jwt.substr(0, second);
    jws.header = DecodeBase64Url(jwt.substr(0, first), "the JWT's header");
    jws.payload = DecodeBase64Url(jwt.substr(first + 1, second - first - 1), "the JWT's payload");
    jws.signature = DecodeBase64Url(jwt.substr(second + 1), "the JWT's signature");
    // The library gets the signature as a bare pointer with no length, so a shorter one would be
    // read past its end.
    if (jws.signature.size() != QV_SIGNATURE_SIZE) {
        throw Problem{"the JWT's signature is " + std::to_string(jws.signature.size()) +
                      " bytes; an EdDSA signature is 64"};
    }
    return jws;
}

// Only "alg":"EdDSA" names what the library checks; and a "crit" header
// names extensions that the signer requires understood, which this does
// not know.
void CheckHeader(const nlohmann::json &header)
{
    if (header.contains("crit")) {
        throw Problem{"the JWT's header has \"crit\": no critical extension is supported"};
    }
    const auto alg = header.find("alg");
    if (alg == header.end()) throw Problem{"the JWT's header has no \"alg\""};
    // An "alg" that is not a string compares unequal too, and is refused here.
    if (*alg != "EdDSA") {
        // The type is tested first because get<std::string>() throws on any other type.
        const bool short_text = alg->is_string() && alg->get<std::string>().size() <= 32;
        throw Problem{"the JWT's header has \"alg\":" +
                      (short_text ? alg->dump(-1, ' ', true) : std::string("...")) +
                      "; only \"EdDSA\" is accepted"};
    }
}

}  // namespace

CompactJws ReadEdDsaJwt(const std::string &jwt)
{
    CompactJws jws = SplitCompactJws(jwt);
    CheckHeader(ParseJsonObject(jws.header, "the JWT's header"));
    // Parsed only for its refusals; the payload stays the decoded text, which verify-jwt prints
    // unchanged.
    ParseJsonObject(jws.payload, "the JWT's payload");
    return jws;
}

bool KidOf(const CompactJws &jws, std::string &kid)
{
    // Parsed again because CompactJws keeps the header only as text.
    const nlohmann::json header = ParseJsonObject(jws.header, "the JWT's header");
    const auto found = header.find("kid");
    if (found == header.end()) return false;
    if (!found->is_string()) throw Problem{"the JWT's header has a \"kid\" that is no string"};
    kid = found->get<std::string>();
    return true;
}
