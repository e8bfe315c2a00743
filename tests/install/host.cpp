// A host program built against the installed quorvel package: every call of
// the host list (the shared table of cases and the refusals) must get the
// expected answer.
#include <stdio.h>

#include "calls.h"

int main()
{
    std::vector<Call> calls = HostCalls();
    FailureLog log = {};
    int wrong = CountWrongAnswers(LinkedLibrary(), calls, &log);
    PrintFailures(log, "host");
    printf("%s: %lu calls, %d wrong\n", wrong == 0 ? "PASS" : "FAIL",
           static_cast<unsigned long>(calls.size()), wrong);
    return wrong == 0 ? 0 : 1;
}
