/* The entry point of the ARM64 test programs, which have no C runtime of
 * their own: msvcrt.dll gives the arguments and ends the process, and the
 * program's static constructors run before main. */
#include <stdlib.h>

int main(int argc, char **argv);
void __getmainargs(int *argc, char ***argv, char ***env, int expand_wildcards, int *startup);

/* lld makes this list of the program's static constructors: -1, the
 * functions, then a null. */
typedef void (*Constructor)(void);
extern Constructor __CTOR_LIST__[];

int mainCRTStartup(void)
{
    int argc, startup = 0;
    char **argv, **env;
    __getmainargs(&argc, &argv, &env, 0, &startup);
    for (Constructor *c = __CTOR_LIST__ + 1; *c != NULL; c++) (*c)();
    exit(main(argc, argv));
}
