// A usage or input problem, as every part of quorvel-cli reports one: the
// command stops, and main prints the message as one line on standard error
// and exits with status 2.
#ifndef QUORVEL_CLI_PROBLEM_H
#define QUORVEL_CLI_PROBLEM_H

#include <string>

struct Problem {
    std::string message;
};

#endif
