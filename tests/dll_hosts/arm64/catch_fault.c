/* CatchFault, built for the MSVC target, whose __try/__except clang has
 * (for mingw-w64's it compiles them but catches nothing). It includes no
 * header, so that mingw-w64's headers, which know no MSVC ARM64 target,
 * are not needed: the filter gets the EXCEPTION_POINTERS as a pointer. */

typedef void (*FaultingCall)(void *argument);
typedef int (*FaultFilter)(void *exception_pointers, void *argument);

/* Runs call(argument) under __try; returns 1 when an exception was caught
 * (filter said EXCEPTION_EXECUTE_HANDLER), else 0. The call is made through
 * a pointer: clang 14 catches only a fault inside a called function. */
int CatchFault(FaultingCall call, FaultFilter filter, void *argument)
{
    __try {
        call(argument);
    } __except (filter(_exception_info(), argument)) {
        return 1;
    }
    return 0;
}
