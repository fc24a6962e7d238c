// A recording's file: every write checked, and the failure named with the
// file and the system's reason.
#ifndef HALSIM_OUTPUT_FILE_H
#define HALSIM_OUTPUT_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace halsim {

class OutputFile {
public:
    // Opens (creating) without truncating: a file that turns out to be in
    // use is left as it is. Throws halhost::Error naming the file.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&) = delete;
    OutputFile(const OutputFile &) = delete;

    const std::string &path() const { return path_; }
    // Which file this is, whatever the spelling of its path.
    bool same_file(const OutputFile &other) const { return dev_ == other.dev_ && ino_ == other.ino_; }

    void truncate();
    // Throw halhost::Error: "writing 'FILE': REASON".
    void write(std::string_view text);
    void close();

private:
    [[noreturn]] void fail(const char *doing) const;

    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool regular_ = false;
    off_t written_ = 0, sent_ = 0; // bytes written, and handed to writeback
};

} // namespace halsim

#endif
