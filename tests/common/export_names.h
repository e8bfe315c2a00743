// The names quorvel.dll exports its functions under: on 32-bit Windows the
// decorated __stdcall ones (a leading _, then @ and the bytes of the
// arguments), on x64 the plain ones (one calling convention, nothing to
// decorate). For hosts that find the functions with GetProcAddress.
#ifndef QUORVEL_TESTS_EXPORT_NAMES_H
#define QUORVEL_TESTS_EXPORT_NAMES_H

#ifdef _WIN64
#define QV_EXPORT_NAME(name, argument_bytes) #name
#else
#define QV_EXPORT_NAME(name, argument_bytes) "_" #name "@" #argument_bytes
#endif

#endif
