// The log: the changes of matching pins and signals, one line per period
// that changed any, "period N: NAME VALUE, NAME VALUE". Lines are made at
// the end of a period and printed by the shell's thread, so that a period
// never waits for the output.
#ifndef HALSIM_LOG_H
#define HALSIM_LOG_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "change_detector.h"
#include "shell.h"
#include "tracks.h"

namespace halsim {

class Log {
public:
    // The values at the start are the base line: only changes are printed.
    Log(Shell &sh, std::vector<Track> tracks);
    ~Log(); // prints what is left
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

private:
    static constexpr std::size_t max_pending = 100000;

    std::uint64_t fastest_periods() const;
    void after_period();
    void print();

    Shell &sh_;
    halhost::Host &host_;
    std::vector<Track> tracks_;
    ChangeDetector changes_;
    std::uint64_t period_ = 0;
    std::mutex mutex_; // between the period hook and the shell's thread
    std::vector<std::string> pending_;
    std::uint64_t dropped_ = 0;
    int printer_ = -1, hook_ = -1;
};

} // namespace halsim

#endif
