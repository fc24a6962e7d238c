// The log: the changes of matching pins and signals, one line per period
// that changed any, "period N: NAME VALUE, NAME VALUE". The sampling thread
// only notes what changed; the shell's thread decodes and prints it, so that
// a period never waits for the output.
#ifndef HALSIM_LOG_H
#define HALSIM_LOG_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording/sampler.h"
#include "interpreter/shell.h"
#include "recording/tracks.h"

namespace halsim {

class Log {
public:
    // The values at the start are the base line: only changes are printed.
    Log(Shell &sh, std::vector<Track> tracks);
    ~Log(); // prints what is left
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

private:
    // Drains the samples into text; any client's stepping thread may, when
    // it outruns the printing.
    void collect(Sampler &sampler);
    void print(); // on the client's own thread

    Shell &sh_;
    std::vector<Track> tracks_;
    std::mutex mutex_; // the sampler's drain and the text, for one collect
    std::unique_ptr<Sampler> sampler_;
    std::string text_;     // collected, not printed yet
    std::string printing_; // print()'s, being printed
    std::uint64_t dropped_ = 0; // reported so far
    int printer_ = -1;
};

} // namespace halsim

#endif
