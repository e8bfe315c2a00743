#include "json.h"

#include <cstdint>
#include <set>
#include <vector>

#include "problem.h"
#include "text.h"

namespace {

using Json = nlohmann::json;

// Refuses a control byte that JSON allows nowhere: below 0x20, only tab, LF
// and CR may appear, and only as whitespace between values (the parser
// refuses them inside a string). A NUL must be refused here: nlohmann/json
// takes it for the end of the text, so {"alg":"EdDSA"}\0{"alg":"none"} would
// read as its first object alone, and a payload printed whole would show
// other claims to a reader that reads past the NUL than to one that stops.
void CheckNoControlBytes(const std::string &text, const std::string &where)
{
    for (size_t i = 0; i < text.size(); i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            throw Problem{where + " holds " + Describe(text[i]) + " at offset " +
                          std::to_string(i) + "; JSON allows no control character there " +
                          "(a string gives it escaped, as \\u00" + ToHex(&byte, 1) + ")"};
        }
    }
}

// Parses text by the parser's own rules, setting twice to the first name
// given twice in one object (left empty when there is none).
Json ParseNotingNameTwice(const std::string &text, std::string &twice)
{
    std::vector<std::set<std::string>> names;  // of each object being read
    auto note_names = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            names.pop_back();
        } else if (event == Json::parse_event_t::key && twice.empty() &&
                   !names.back().insert(parsed.get<std::string>()).second) {
            twice = parsed.get<std::string>();
        }
        return true;
    };
    return Json::parse(text, note_names);
}

// ParseNotingNameTwice, its exceptions as Problems.
Json ParseJson(const std::string &text, const std::string &where, std::string &twice)
{
    try {
        return ParseNotingNameTwice(text, twice);
    } catch (const Json::parse_error &error) {
        throw Problem{where + " is not JSON (at byte " + std::to_string(error.byte) + ")"};
    } catch (const Json::out_of_range &) {
        // A number no double holds (1e999): JSON, but beyond what is read.
        throw Problem{where + " holds a number out of range"};
    } catch (const Json::exception &) {
        throw Problem{where + " is JSON that cannot be read"};
    }
}

}  // namespace

Json ParseJsonObject(const std::string &text, const std::string &where)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw Problem{where + " starts with a byte-order mark"};
    }
    CheckNoControlBytes(text, where);
    std::string twice;
    Json value = ParseJson(text, where, twice);
    if (!twice.empty()) {
        throw Problem{where + " gives the name " + Json(twice).dump(-1, ' ', true) + " twice"};
    }
    if (!value.is_object()) throw Problem{where + " is JSON, but not an object"};
    return value;
}
