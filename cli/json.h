// JSON as verify-jwt reads a JWT's header and payload: nlohmann/json, with
// the refusals that keep every reader of the text reading the same object.
#ifndef QUORVEL_CLI_JSON_H
#define QUORVEL_CLI_JSON_H

#include <string>

#include <nlohmann/json.hpp>

// Parses text as one JSON object (RFC 8259), the whole text: anything after
// the object is refused, and so are text that is not UTF-8, a byte-order
// mark, a control character anywhere but as whitespace between values (a NUL
// included), and a name given twice in any object: parsers differ on which
// of the two counts, so a host could read other claims than these. Each
// refusal is a Problem whose message starts with where (what text is, as
// "the JWT's payload").
nlohmann::json ParseJsonObject(const std::string &text, const std::string &where);

#endif
