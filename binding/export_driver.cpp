// The export driver: the four exported functions of the library it is
// linked with (libquorvel.so, or quorvel.dll through its import library),
// one request per line of standard input (driver_requests.h):
//     str SIGNATURE TOKEN           Qv_VerifyTokenStr             -> 1 or 0
//     hex TEXT TOKEN                Qv_VerifyTokenHex             -> 1 or 0
//     digest DATA                   Qv_Blake2b_32                 -> digest or 0
//     key                           Qv_GetPublicKey32             -> key or 0
// TOKEN and TEXT are given without their terminating NUL, which the driver
// adds; they may hold NUL bytes of their own.
//
// The differential tests run it against an independent reference, and make
// release runs it to check the ARM64 DLL it ships (no ARM64 quorvel-cli is
// built).
#include "driver_requests.h"
#include "quorvel.h"

namespace {

// The bytes followed by a NUL, in a buffer of exactly that size.
std::vector<char> Terminated(const std::string &hex)
{
    std::vector<uint8_t> bytes = Bytes(hex);
    std::vector<char> text(bytes.begin(), bytes.end());
    text.push_back('\0');
    return text;
}

std::string Answer(const std::string &command, Fields &fields)
{
    std::string a, b;
    if (command == "str" && fields.Next(&a) && fields.Next(&b)) {
        std::vector<uint8_t> signature = Signature(a);
        return std::to_string(Qv_VerifyTokenStr(Terminated(b).data(), signature.data()));
    }
    if (command == "hex" && fields.Next(&a) && fields.Next(&b)) {
        return std::to_string(Qv_VerifyTokenHex(Terminated(b).data(), Terminated(a).data()));
    }
    if (command == "digest" && fields.Next(&a)) {
        std::vector<uint8_t> data = Bytes(a);
        uint8_t digest[QV_DIGEST_SIZE];
        // A non-null pointer even for no data: that is a valid request.
        static const uint8_t nothing = 0;
        const uint8_t *p = data.empty() ? &nothing : data.data();
        if (Qv_Blake2b_32(p, static_cast<int32_t>(data.size()), digest) != 1) return "0";
        return ToHex(digest, sizeof digest);
    }
    if (command == "key") {
        uint8_t key[QV_PUBLIC_KEY_SIZE];
        if (Qv_GetPublicKey32(key) != 1) return "0";
        return ToHex(key, sizeof key);
    }
    Die("unknown request: " + command);
}

}  // namespace

int main()
{
    return ServeRequests(Answer);
}
