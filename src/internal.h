// What the library's own files share. Nothing here is exported.
#ifndef QUORVEL_INTERNAL_H
#define QUORVEL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel.h"

// The one key the library trusts; generated from the build setting.
extern const uint8_t BuiltInPublicKey[QV_PUBLIC_KEY_SIZE];

// 1 if signature is valid for message[0 .. length-1] under public_key,
// else 0. The key is a parameter so that tests can run public vectors made
// under other keys (and messages holding zero bytes) through the very code
// the exports use.
int32_t CheckSignature(const uint8_t *message, size_t length,
                       const uint8_t signature[QV_SIGNATURE_SIZE],
                       const uint8_t public_key[QV_PUBLIC_KEY_SIZE]);

// Value of one hex digit, 0 to 15, or -1 for any other character.
int HexDigitValue(char c);

#endif
