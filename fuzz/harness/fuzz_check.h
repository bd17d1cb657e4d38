// FUZZ_CHECK: the property checks of the fuzz harnesses. A broken property is
// a finding: the check prints where and what on standard error and aborts,
// which libFuzzer reports as a crash with the input saved, and which fails the
// replay test that runs the same input in the normal build.
#ifndef FUZZ_HARNESS_FUZZ_CHECK_H
#define FUZZ_HARNESS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, (what), \
                         #condition);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#endif
