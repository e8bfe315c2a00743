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

// A path as the system takes it: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
using LibraryPath = std::wstring;
#else
using LibraryPath = std::string;
#endif

// This program's own folder, ending in its separator; empty when it cannot
// be told.
LibraryPath ProgramFolder();

// Loads the library file at path, a full path, and binds its four functions
// by name: on Windows with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR and System32, as
// LoadQuorvel does; elsewhere with dlopen (see library.cpp). False and why
// when it cannot be loaded or lacks one of them. What key it holds is the
// caller's to check.
bool LoadQuorvelFile(const LibraryPath &path, QuorvelLibrary &library, std::string &problem);

#endif
