/* The entry point of an ARM64 program that starts at wmain (its arguments
 * as UTF-16, as the samples take them), the wide twin of start.c. */
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv);
void __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards,
                    int *startup);

typedef void (*Constructor)(void);
extern Constructor __CTOR_LIST__[];

int wmainCRTStartup(void)
{
    int argc, startup = 0;
    wchar_t **argv, **env;
    __wgetmainargs(&argc, &argv, &env, 0, &startup);
    for (Constructor *c = __CTOR_LIST__ + 1; *c != NULL; c++) (*c)();
    exit(wmain(argc, argv));
}
