#ifndef HALSIM_PYTHON_ERROR_H
#define HALSIM_PYTHON_ERROR_H

#include <stdexcept>

namespace halsim_py {

// Raised in Python as halsim.Error; the message is halsim's own.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace halsim_py

#endif
