/*
 * Sends each write either on to the wrapped stream or into a string that take() hands over and
 * empties, with one mutex guarding both paths.
 */
#include "capture.h"

namespace halsim_py {

void Tee::collect(bool on)
{
    std::lock_guard lock(mutex_);
    collecting_ = on;
}

std::string Tee::take()
{
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(kept_);
    return out;
}

int Tee::overflow(int c)
{
    // The character goes through xsputn, which takes the mutex itself; locking here as well would
    // deadlock.
    if (c != traits_type::eof()) {
        char ch = static_cast<char>(c);
        xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize Tee::xsputn(const char *s, std::streamsize n)
{
    std::lock_guard lock(mutex_);
    if (collecting_)
        kept_.append(s, static_cast<std::size_t>(n));
    else
        pass_.write(s, n);
    return n;
}

int Tee::sync()
{
    std::lock_guard lock(mutex_);
    if (!collecting_)
        pass_.flush();
    return 0;
}

} // namespace halsim_py
