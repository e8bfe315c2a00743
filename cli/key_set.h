// The keys a caller trusts (--keys), most preferred first, and one library
// per key, each holding that key:
//
//   <this program's folder>/keys/<key id>/quorvel.dll      on Windows
//   <this program's folder>/keys/<key id>/libquorvel.so    elsewhere
//
// A key id is the key's first 8 hex digits in lowercase, made from the key
// given, never read from a folder. Every refusal is a Problem.
#ifndef QUORVEL_CLI_KEY_SET_H
#define QUORVEL_CLI_KEY_SET_H

#include <cstdint>
#include <string>
#include <vector>

#include "library.h"
#include "quorvel.h"

struct TrustedKey {
    uint8_t key[QV_PUBLIC_KEY_SIZE];
    std::string id;
    bool in_place = false;  // its library is loaded and holds the key
    QuorvelLibrary library{};
};

// --keys's value: keys of 64 hex digits (either case), separated by commas,
// no two of one id (they would share a folder).
std::vector<TrustedKey> ParseKeys(const std::string &text);

// Loads each key's library by its full path and binds its four functions,
// then checks that it holds its key before anything is asked of it. A
// library that is not there is skipped, with a note on standard error; one
// that cannot be loaded or holds another key refuses the whole set, and so
// does a set none of whose libraries is there.
void LoadKeySet(std::vector<TrustedKey> &keys);

#endif
