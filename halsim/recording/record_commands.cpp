// The record, mark and log commands: which tracks, which file, and the
// recordings and the log that the shell keeps while they run.
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording/csv_encoder.h"
#include "recording/log.h"
#include "recording/record_commands.h"
#include "recording/recording.h"
#include "recording/sampler.h"
#include "interpreter/shell.h"
#include "recording/svg_encoder.h"
#include "recording/tracks.h"
#include "recording/vcd_encoder.h"
#include "version.h"

namespace halsim {

using halhost::Error;

namespace {

// Several files may record at once (a VCD and an SVG of the same run, say),
// started and stopped by any client: the recordings are the machine's.
struct Recorder {
    std::mutex mutex; // for one start, stop or mark
    std::vector<std::unique_ptr<Recording>> active;
};

// Every file is finished, whichever fails.
std::vector<std::string> finish_all(Recorder &recorder)
{
    // Moved out first, so the shared list is empty whatever fails below and a second call finds
    // nothing. The caller holds the recorder's mutex. The recordings are destroyed on return.
    auto active = std::move(recorder.active);
    std::vector<std::string> failures;
    for (auto &r : active) {
        try {
            r->finish();
        } catch (const std::exception &e) {
            failures.push_back(e.what());
        }
    }
    return failures;
}

// The separator goes in once s holds something: "a" and "b" with "; " give "a; b", and no words
// give an empty string.
std::string join(const std::vector<std::string> &words, const char *between)
{
    std::string s;
    for (auto &w : words)
        s += (s.empty() ? "" : between) + w;
    return s;
}

// localtime_r fills a tm of this call's own, so that clients on several threads share no buffer;
// if it fails, the result is empty.
std::string local_date()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char date[64] = "";
    if (localtime_r(&now, &tm))
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    return date;
}

std::string file_name(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Starts a recording, or finishes every one on a lone "stop". The checks of a start come before
// the truncation, so that a command they refuse leaves an existing file's contents alone. The lock
// is held throughout, or two clients could both pass the same-file check.
void record(Shell &sh, const Words &w)
{
    auto &recorder = sh.bench().state<Recorder>();
    std::lock_guard lock(recorder.mutex);
    if (w[0] == "stop" && w.size() == 1) {
        if (recorder.active.empty())
            throw Error("no recording to stop");
        auto failures = finish_all(recorder);
        if (!failures.empty())
            throw Error(join(failures, "; "));
        return;
    }
    if (w.size() < 2)
        throw Error("wrong number of words (usage: record FILE PATTERN... | record stop)");
    const std::string &path = w[0];
    bool vcd = path.ends_with(".vcd"), svg = path.ends_with(".svg"), csv = path.ends_with(".csv");
    if (!vcd && !svg && !csv)
        throw Error("FILE " + quoted(path) + " does not end in .vcd, .svg or .csv");
    auto tracks = tracks_for(sh.host(), Words(w.begin() + 1, w.end()));
    // The sampler's constructor checks this too, but by then the file would have been created and
    // emptied.
    Sampler::check_can_sample(sh.host());
    OutputFile file(path);
    // Compared by device and inode, so another spelling of the path or a link to the file is
    // caught too.
    for (auto &r : recorder.active)
        if (r->file().same_file(file))
            throw Error("already recording to " + quoted(r->file().path()) +
                        (r->file().path() == path ? "" : " (the same file as " + quoted(path) + ")") +
                        "; record stop first");
    file.truncate();
    // The VCD and CSV encoders take head for their opening text, which the recording writes first.
    // They are built before tracks is moved into the recording.
    std::unique_ptr<Encoder> encoder;
    std::string head;
    if (vcd)
        encoder = std::make_unique<VcdEncoder>(tracks, local_date(), std::string("halsim ") + version, head);
    else if (csv)
        encoder = std::make_unique<CsvEncoder>(tracks, head);
    else
        encoder = std::make_unique<SvgEncoder>(
            tracks, file_name(path) + (sh.current_script().empty() ? "" : " from " + sh.current_script()));
    recorder.active.push_back(
        std::make_unique<Recording>(sh.host(), std::move(file), std::move(tracks), std::move(encoder), std::move(head)));
}

// Hands the words, joined by spaces, to each running recording; with none running it does nothing
// and reports no error.
void mark(Shell &sh, const Words &w)
{
    auto &recorder = sh.bench().state<Recorder>();
    std::lock_guard lock(recorder.mutex);
    for (auto &r : recorder.active)
        r->mark(join(w, " "));
}

// The log prints to the client that asked for it.
struct Logger {
    std::unique_ptr<Log> active;
};

void log_changes(Shell &sh, const Words &w)
{
    auto &logger = sh.state<Logger>();
    if (w[0] == "stop" && w.size() == 1) {
        if (!logger.active)
            throw Error("no log to stop");
        logger.active.reset();
        return;
    }
    // Looked up before the old log goes: if this throws, that log carries on.
    auto tracks = tracks_for(sh.host(), w);
    // Ended here, so that its destructor prints what is left before the new log starts; the
    // assignment alone would build the new one first.
    logger.active.reset();
    logger.active = std::make_unique<Log>(sh, std::move(tracks));
}

} // namespace

std::vector<std::string> finish_recordings(Shell &sh)
{
    // The log is this shell's, but the recordings are the bench's: those that other clients
    // started are finished too.
    sh.state<Logger>().active.reset();
    auto &recorder = sh.bench().state<Recorder>();
    std::lock_guard lock(recorder.mutex);
    return finish_all(recorder);
}

void register_record_commands(CommandTable &t)
{
    t.add({"record", {"stop", "FILE PATTERN..."},
           "Record matching pins and signals every period into a .vcd, .svg or .csv file (several files at once); "
           "record stop finishes them.",
           record, files});
    t.add({"mark", {"TEXT..."}, "Draw a labelled line at this moment across the timing diagrams being recorded.",
           mark});
    t.add({"log", {"stop", "PATTERN..."},
           "Print each period's changes of matching pins and signals as 'period N: NAME VALUE, ...' "
           "(in place of an earlier log); log stop ends it.",
           log_changes});
}

} // namespace halsim
