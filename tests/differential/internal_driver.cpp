// The internal driver: CheckSignature with the key as a parameter, one
// request per line of standard input (binding/driver_requests.h, as the
// export driver):
//     check KEY SIGNATURE MESSAGE   CheckSignature under KEY      -> 1 or 0
#include "driver_requests.h"
#include "internal.h"

namespace {

std::string Answer(const std::string &command, Fields &fields)
{
    std::string key_hex, signature_hex, message_hex;
    if (command != "check" || !fields.Next(&key_hex) || !fields.Next(&signature_hex) ||
        !fields.Next(&message_hex)) {
        Die("expected: check KEY SIGNATURE MESSAGE");
    }
    std::vector<uint8_t> key = Bytes(key_hex);
    if (key.size() != 32) Die("a key is 32 bytes");
    std::vector<uint8_t> signature = Signature(signature_hex);
    std::vector<uint8_t> message = Bytes(message_hex);
    return std::to_string(
        CheckSignature(message.data(), message.size(), signature.data(), key.data()));
}

}  // namespace

int main()
{
    return ServeRequests(Answer);
}
