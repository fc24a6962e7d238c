// The baseline the host's dispatch is measured against: the same calls in
// the same order from a loop in a shared library, as the host's own loop is.
#ifndef BENCH_PLAIN_LOOP_H
#define BENCH_PLAIN_LOOP_H

#include <cstddef>

#include "hal.h"

struct PlainCall {
    hal_funct_t fn;
    void *arg;
};

extern "C" void plain_loop(const PlainCall *calls, std::size_t n, long period_ns);

#endif
