/*
 * Reports how far the host has come, counted in periods of the thread with the shortest period,
 * and moves it on by n periods, refreshing the image after the stepping.
 */
#include "lockstep.h"

namespace halsim::fieldbus {

Progress progress(halhost::Host &host, const Image &image)
{
    Progress p;
    const halhost::ThreadInfo *fast = nullptr;
    const auto threads = host.threads();
    for (const auto &t : threads)
        if (!fast || t.period_ns < fast->period_ns)
            fast = &t;
    // Without threads the count stays 0 and the time is the host's own.
    if (fast)
        p.periods = fast->stats.periods;
    // While running, simulated time is where the newest period sampled ends.
    const auto at = image.sampled_at_ns();
    if (host.running() && at && fast)
        p.time_ns = *at + fast->period_ns;
    else
        p.time_ns = host.now_ns();
    return p;
}

void step(halhost::Host &host, Image &image, long n, const RunPeriods &run)
{
    if (run)
        run(n);
    else
        host.step(n);
    image.refresh();
}

} // namespace halsim::fieldbus
