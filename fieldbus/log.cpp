/*
 * Writes a line to standard error under one mutex, then flushes.
 */
#include "log.h"

#include <iostream>
#include <mutex>

namespace halsim::fieldbus {

void log_line(const std::string &line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << line << '\n' << std::flush;
}

} // namespace halsim::fieldbus
