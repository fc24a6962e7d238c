#include "recording/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "halhost/host.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

// Left to the kernel, a recording's pages are written back megabytes at a
// time, and finishing such a batch holds a CPU for a millisecond or more
// without giving way (on a kernel without preemption, a real-time thread
// woken there waits). Handed over in pieces this size, each batch is short.
constexpr off_t writeback_bytes = 256 << 10;

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0)
        throw halhost::Error("cannot write " + quoted(path_) + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int e = errno;
        ::close(fd_);
        throw halhost::Error("cannot write " + quoted(path_) + ": " + std::strerror(e));
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    regular_ = S_ISREG(st.st_mode);
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_),
      regular_(other.regular_), written_(other.written_), sent_(other.sent_)
{
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void OutputFile::fail(const char *doing) const
{
    throw halhost::Error(std::string(doing) + " " + quoted(path_) + ": " + std::strerror(errno));
}

void OutputFile::truncate()
{
    // A FIFO or a device such as /dev/full cannot be truncated and need not be.
    if (::ftruncate(fd_, 0) != 0 && errno != EINVAL)
        fail("cannot write");
    written_ = sent_ = 0;
}

void OutputFile::write(std::string_view text)
{
    // In pieces too: one write of megabytes copies them all in one system
    // call, which gives way to nothing on a kernel without preemption.
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), writeback_bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            fail("writing");
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        written_ += n;
        // Only a start: the writer does not wait for the disk.
        if (regular_ && written_ - sent_ >= writeback_bytes) {
            ::sync_file_range(fd_, sent_, written_ - sent_, SYNC_FILE_RANGE_WRITE);
            sent_ = written_;
        }
    }
}

void OutputFile::close()
{
    // Some file systems report a failed write only here.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0)
        fail("writing");
}

} // namespace halsim
