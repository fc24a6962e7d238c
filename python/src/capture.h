// What the shell writes: passed on to the process's streams, or kept for
// the Python caller that asked for it.
#ifndef HALSIM_PYTHON_CAPTURE_H
#define HALSIM_PYTHON_CAPTURE_H

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace halsim_py {

// A stream buffer for the shell's output and errors: passed on to a
// stream, or kept while a caller collects it.
class Tee : public std::streambuf {
public:
    explicit Tee(std::ostream &pass) : pass_(pass) {}
    void collect(bool on);
    std::string take();

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    std::ostream &pass_;
    std::mutex mutex_;
    bool collecting_ = false;
    std::string kept_;
};

// Keeps what the shell writes while it lives, whatever ends its scope.
class Collecting {
public:
    Collecting(Tee &out, Tee &err) : out_(&out), err_(&err)
    {
        out.collect(true);
        err.collect(true);
    }
    Collecting(Tee &out, bool on) : out_(&out) { out.collect(on); }
    ~Collecting()
    {
        out_->collect(false);
        if (err_)
            err_->collect(false);
    }
    Collecting(const Collecting &) = delete;
    Collecting &operator=(const Collecting &) = delete;

private:
    Tee *out_;
    Tee *err_ = nullptr;
};

} // namespace halsim_py

#endif
