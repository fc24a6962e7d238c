/*
 * Calls each entry in array order, passing its argument and the shared period.
 */
#include "plain_loop.h"

extern "C" void plain_loop(const PlainCall *calls, std::size_t n, long period_ns)
{
    for (std::size_t i = 0; i < n; ++i)
        calls[i].fn(calls[i].arg, period_ns);
}
