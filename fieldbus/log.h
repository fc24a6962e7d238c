// halsim's log is its standard error: a field bus writes there what its
// clients did wrong or what went away, one line at a time.
#ifndef HALSIM_FIELDBUS_LOG_H
#define HALSIM_FIELDBUS_LOG_H

#include <string>

namespace halsim::fieldbus {

// One whole line, whichever server thread writes it.
void log_line(const std::string &line);

} // namespace halsim::fieldbus

#endif
