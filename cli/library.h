// The library's four functions as quorvel-cli calls them.
//
// On Windows they come from quorvel.dll in this program's own folder, loaded
// by its full path with a search restricted to that folder and System32:
// never a quorvel.dll that the default search order would find instead (the
// current directory, PATH). Elsewhere they are those of the linked
// libquorvel.so.
#ifndef QUORVEL_CLI_LIBRARY_H
#define QUORVEL_CLI_LIBRARY_H

#include <string>

#include "quorvel_library.h"

// Restricts what the process loads by name to System32 (Windows; elsewhere
// nothing to do). Called first, before anything else can load a DLL.
bool RestrictLibrarySearch(std::string &problem);

// Fills library with the four functions; false and why, in words, when they
// cannot be had.
bool LoadQuorvel(QuorvelLibrary &library, std::string &problem);

#endif
