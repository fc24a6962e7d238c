/*
 * Builds the machine of a campaign once and drives one cell of it per call, a cell being one fault
 * at one injection point. The constructor runs the configuration and the setup through a shell,
 * then resolves faults, expressions and scenario against the host, so that a wrong name or value
 * is reported before a cell runs. run() works through the scenario one period at a time, tests the
 * properties, injects the fault when its point has come, and notes the commands that repeat what
 * it did. The result can be passed on as one line of JSON.
 */
#include "campaign/cell_run.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "explore/explore.h"
#include "halhost/snapshot.h"
#include "interpreter/words.h"

namespace halsim {

using halhost::Error;
using halhost::Host;
using halhost::Value;

std::string CellResult::json() const
{
    nlohmann::json j = {{"cell", cell},       {"outcome", outcome}, {"periods", periods},
                        {"seconds", seconds},         {"step", step},       {"injected_at", injected_at}, {"detail", detail},
                        {"reached", reached}, {"transitions", transitions}, {"replay", replay}};
    // An indent of -1 keeps the object on one line, with newlines inside strings escaped, so that
    // a reader can take results line by line. The replace handler puts U+FFFD for invalid UTF-8 in
    // a detail or replay, where the default handler would throw and the result would be lost.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CellResult CellResult::from_json(const std::string &line)
{
    try {
        auto j = nlohmann::json::parse(line);
        CellResult r;
        // at() throws for a missing key and get() for a wrong type, so a line cut short ends in
        // the Error below and not in a half-filled result.
        r.cell = j.at("cell").get<std::size_t>();
        r.outcome = j.at("outcome").get<std::string>();
        r.periods = j.at("periods").get<long>();
        r.seconds = j.at("seconds").get<double>();
        r.step = j.at("step").get<std::string>();
        r.injected_at = j.at("injected_at").get<long>();
        r.detail = j.at("detail").get<std::string>();
        r.reached = j.at("reached").get<std::vector<std::string>>();
        r.transitions = j.at("transitions").get<std::vector<std::pair<std::string, std::string>>>();
        r.replay = j.at("replay").get<std::string>();
        return r;
    } catch (const nlohmann::json::exception &e) {
        // The line is clipped to 200 characters, since a replay can make it long.
        throw Error("a worker's result is not one: " + std::string(e.what()) + " in " + halsim::quoted(line.substr(0, 200)));
    }
}

// A scenario line as the constructor prepared it. Lines that run periods are taken apart into wait
// and step, so that run() can do the stepping and look at the machine after each period. Other
// lines stay text for the shell.
struct CampaignMachine::Command {
    enum class Kind { shell, wait, step };
    CampaignLine line;
    Kind kind = Kind::shell;
    long limit = 0; // wait: its own periods; step: how many
    // Set for waits and empty for the other kinds; run() tests the kind before it calls this.
    std::function<bool()> until;
};

namespace {

constexpr long default_wait_periods = 100000;

std::string joined(const Words &w, std::size_t from)
{
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i)
        s += (i > from ? " " : "") + w[i];
    return s;
}

bool is_op(const std::string &w)
{
    return w == "==" || w == "!=" || w == "<" || w == "<=" || w == ">" || w == ">=";
}

// What the values of an expression's names read: NAME=VALUE, ...
std::string values_of(Host &host, const Expr &e)
{
    std::string s;
    for (const auto &n : e.names())
        s += (s.empty() ? "" : ", ") + n + "=" + halhost::format(host.get(n));
    return s;
}

// The text a shell wrote since `from`, as one line.
std::string since(const std::ostringstream &err, std::size_t from)
{
    // The text becomes a result's detail, which the replay holds on a comment line. A newline left
    // in it would turn what follows into a command.
    std::string s = err.str().substr(from);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    std::replace(s.begin(), s.end(), '\n', ';');
    return s;
}

} // namespace

Expr CampaignMachine::parse(const CampaignLine &line, const std::string &what, const std::string &text) const
{
    try {
        // Names are tied to the host's values while parsing, which is why the configuration and
        // the setup must have run before this is called.
        return Expr::parse(text, [this](const std::string &name) { return halhost::value_ref(host_, name); });
    } catch (const std::exception &e) {
        throw Error(located(campaign_.path, line.number, what + ": " + e.what()));
    }
}

CampaignMachine::CampaignMachine(Host &host, Campaign campaign)
    : host_(host), campaign_(std::move(campaign)), shell_(std::make_unique<Shell>(host, out_, err_))
{
    auto failed = [this](const std::string &what) {
        throw Error(what + ": " + since(err_, 0));
    };
    if (shell_->run_file(campaign_.config.text) != Shell::Status::ok)
        failed(located(campaign_.path, campaign_.config.number, "config " + campaign_.config.text + " failed"));
    for (auto &l : campaign_.setup)
        if (shell_->run_line(l.text, campaign_.path, l.number) != Shell::Status::ok)
            failed(located(campaign_.path, l.number, "setup failed"));
    // run() advances the host itself, and threads running on their own would change values between
    // its checks.
    if (host_.running())
        throw Error(located(campaign_.path, campaign_.config.number,
                            "the configuration starts the threads; a campaign steps them"));
    if (host_.threads().empty())
        throw Error(located(campaign_.path, campaign_.config.number, "the configuration makes no thread to step"));

    // faults_, steps_ and whens_ keep the order of the campaign's lists, because run() uses the
    // same index in both.
    for (auto &f : campaign_.faults) {
        std::vector<Write> writes;
        for (auto &a : f.set) {
            auto at = [&](const std::string &what) {
                return Error(located(campaign_.path, f.line, "fault " + a.name + ": " + what));
            };
            bool signal = false, found = false;
            for (const auto &p : host_.pins(a.name))
                if (p.name == a.name) {
                    // Whatever is not HAL_IN is refused, so HAL_IO pins are too.
                    if (p.dir != HAL_IN)
                        throw at("an output pin is written by its component; a fault sets an input pin or a signal");
                    // A linked HAL pin reads the signal's value, so the fault has to be set there.
                    if (!p.signal.empty())
                        throw at("the pin is linked to signal " + halsim::quoted(p.signal) + "; give the signal");
                    found = true;
                }
            // A pin found above wins over a signal of the same name. The signal flag makes run()
            // use sets instead of setp.
            for (const auto &s : host_.signals(a.name))
                if (!found && s.name == a.name) {
                    // The writing component would overwrite the fault's value when it next runs.
                    if (!s.writer.empty())
                        throw at("output pin " + halsim::quoted(s.writer) + " writes the signal");
                    found = signal = true;
                }
            if (!found)
                throw at("no input pin or signal of that name");
            try {
                // Parsed here against the type of the pin or signal, so a value that does not fit
                // is reported with the fault's line, and the cells reuse the parsed one.
                writes.push_back({a.name, signal, parse_value(host_.type_of(a.name), a.value)});
            } catch (const std::exception &e) {
                throw at(e.what());
            }
        }
        faults_.push_back(std::move(writes));
    }
    for (auto &s : campaign_.steps)
        steps_.push_back(parse({s.line, s.expr}, "step " + s.label, s.expr));
    for (auto &n : campaign_.never)
        never_.push_back(parse(n, "never", n.text));
    if (campaign_.latched)
        latched_ = parse(*campaign_.latched, "latched", campaign_.latched->text);
    // Points of the other kinds get an empty Expr to fill their place, so that whens_[i] belongs
    // to points[i]. run() does not evaluate those.
    for (auto &p : campaign_.points) {
        if (p.kind == InjectionPoint::Kind::when)
            whens_.push_back(parse({p.line, p.expr}, "inject when", p.expr));
        else
            whens_.push_back(Expr());
    }

    using Kind = Command::Kind;
    const Expr::Resolve resolve = [this](const std::string &name) { return halhost::value_ref(host_, name); };
    for (auto &l : campaign_.scenario) {
        Command c{l, Kind::shell, 0, {}};
        const Words w = split_line(l.text).words;
        auto bad = [](const std::string &what) { return Error(what); };
        // The catch at the end puts the file and line in front of what is thrown in here, so these
        // messages leave them out.
        try {
            if (w[0] == "step") {
                c.kind = Kind::step;
                if (w.size() > 2)
                    throw bad("step N: a scenario steps every thread (no THREAD)");
                // A bare step is one period. A count of 0 is accepted and runs none, though run()
                // still looks at the machine once for it.
                c.limit = w.size() == 2 ? parse_count("N", w[1], 0, 1000000000L) : 1;
            } else if (w[0] == "wait-expr") {
                if (w.size() < 3)
                    throw bad("wait-expr needs PERIODS and an expression");
                c.kind = Kind::wait;
                c.limit = parse_count("PERIODS", w[1], 0, 1000000000L);
                // std::function needs a callable that can be copied; through the shared_ptr the
                // copies use one parsed expression.
                auto e = std::make_shared<Expr>(Expr::parse(joined(w, 2), resolve));
                c.until = [e] { return e->holds(); };
            } else if (w[0] == "wait") {
                std::size_t i = 1;
                // The flag is accepted and skipped; it changes nothing in a cell.
                if (i < w.size() && w[i] == "-v")
                    ++i;
                if (w.size() - i < 2)
                    throw bad("wait needs NAME VALUE [PERIODS] or NAME OP VALUE [PERIODS]");
                c.kind = Kind::wait;
                const std::string &name = w[i];
                std::size_t rest;
                // The word after the name tells the two forms apart: "wait x >= 5" becomes an
                // expression, while "wait x 1" compares x with a value parsed for its type.
                if (is_op(w[i + 1])) {
                    if (w.size() - i < 3)
                        throw bad("wait " + name + " " + w[i + 1] + " needs a VALUE");
                    auto e = std::make_shared<Expr>(Expr::parse(name + " " + w[i + 1] + " " + w[i + 2], resolve));
                    c.until = [e] { return e->holds(); };
                    rest = i + 3;
                } else {
                    const halhost::ValueRef ref = halhost::value_ref(host_, name);
                    const Value want = parse_value(ref.type, w[i + 1]);
                    c.until = [ref, want] { return halhost::matches(load(ref), want); };
                    rest = i + 2;
                }
                // rest is the index of the word behind the value. In "wait x >= 5 200" it is 4,
                // which gives a limit of 200; without that word the default applies.
                c.limit = rest < w.size() ? parse_count("PERIODS", w[rest], 0, 1000000000L) : default_wait_periods;
                if (rest + 1 < w.size())
                    throw bad("wait: " + halsim::quoted(w[rest + 1]) + " after the periods");
            } else if (!shell_->commands().find(w[0])) {
                // Looked up while building, so that a misspelt command does not come up halfway
                // through a cell. A known one stays Kind::shell.
                throw bad("scenario: unknown command " + halsim::quoted(w[0]));
            }
        } catch (const std::exception &e) {
            throw Error(located(campaign_.path, l.number, e.what()));
        }
        scenario_.push_back(std::move(c));
    }
}

// Defined here because destroying the scenario's Command objects needs the complete type, which
// this file defines.
CampaignMachine::~CampaignMachine() = default;

namespace {

// A source line with its script made absolute, so that a replay runs from anywhere.
std::string standalone(const std::string &line, const std::string &dir)
{
    const Words w = split_line(line).words;
    // Changes a plain source line with a relative path and nothing else: "source x.hal" with the
    // folder /a/b becomes "source /a/b/x.hal".
    if (w.size() == 2 && w[0] == "source" && !std::filesystem::path(w[1]).is_absolute())
        return "source " + script_word((std::filesystem::path(dir) / w[1]).lexically_normal().string());
    return line;
}

} // namespace

// Starts from the state the host is in and does not put it back afterwards, so equal results for a
// cell need a caller that provides an equal start. An outcome set along the way ends the scenario,
// and an exception becomes the outcome error. An empty vcd means no recording.
CellResult CampaignMachine::run(std::size_t cell, const std::string &vcd)
{
    using Kind = Command::Kind;
    const Campaign &c = campaign_;
    CellResult r;
    r.cell = cell;
    // Cells go through the points of one fault before the next fault: with 3 points, cell 7 is
    // point 7 % 3 = 1 and fault 7 / 3 = 2. This must agree with fault_of() and point_of().
    const std::size_t point_index = cell % c.points.size();
    const InjectionPoint &point = c.points[point_index];
    const auto &writes = faults_[cell / c.points.size()];

    long period = 0;
    const std::int64_t start_ns = host_.now_ns();
    // Empty until a trigger has fired. A period point has no trigger, and its offset is the period
    // number itself.
    std::optional<long> inject_at;
    if (point.kind == InjectionPoint::Kind::period)
        inject_at = point.offset;
    bool injected = false, trigger_was = false;
    std::vector<bool> reached(steps_.size(), false);
    std::set<std::pair<std::size_t, std::size_t>> transitions;
    std::optional<std::size_t> last_step;
    std::vector<std::string> replay;
    long pending = 0; // periods run and not yet in the replay
    std::string final_check;

    auto current_step = [&]() -> std::optional<std::size_t> {
        // Where several steps hold at once, the one declared first counts.
        for (std::size_t k = 0; k < steps_.size(); ++k)
            if (steps_[k].holds())
                return k;
        return std::nullopt;
    };
    auto flush = [&](const std::string &comment) {
        // Periods in a row are merged into one line. The fault flushes before its own commands, so
        // that they land between the right periods: a fault after period 120 of a wait of 150
        // gives step 120, the setp, then step 30.
        if (pending)
            replay.push_back("step " + std::to_string(pending) + comment);
        pending = 0;
    };
    auto stop = [&](const char *outcome, std::string detail) {
        r.outcome = outcome;
        r.detail = std::move(detail);
    };
    // After each period (and before the first of each wait): coverage, the
    // properties, then the fault once its point has come.
    auto observe = [&]() {
        const auto s = current_step();
        if (s) {
            reached[*s] = true;
            // last_step is kept while no step holds, so going from step 3 through a gap to step 4
            // still counts as a transition from 3 to 4.
            if (last_step && *last_step != *s)
                transitions.insert({*last_step, *s});
            last_step = s;
        }
        // Tested before the latch, so the outcome is violated when both hold in the same period.
        for (std::size_t k = 0; k < never_.size(); ++k)
            if (never_[k].holds()) {
                stop("violated", "never " + never_[k].text() + ": broke at period " + std::to_string(period) +
                                     " with " + values_of(host_, never_[k]));
                // Puts the same test at the end of the replay, where it fails if the property is
                // broken again.
                final_check = "expect-expr !(" + never_[k].text() + ")";
                return true;
            }
        if (latched_ && latched_->holds()) {
            stop("latched", "the latch opened at period " + std::to_string(period) + ": " + latched_->text());
            final_check = "expect-expr !(" + latched_->text() + ")";
            return true;
        }
        if (!inject_at && !injected) {
            // A step starts when it becomes the one the sequence stands at.
            const bool now = point.kind == InjectionPoint::Kind::step ? s == point.step
                                                                       : whens_[point_index].holds();
            // Fires on the change from false to true. trigger_was starts as false, so a trigger
            // that holds at the first look counts as well. Firing at period 40 with offset 3 gives
            // 43; later starts are ignored, because inject_at is then set.
            if (now && !trigger_was)
                inject_at = period + point.offset;
            trigger_was = now;
        }
        // With offset 0 this is true in the call that fired. The properties were tested above,
        // before the write, so the fault's effect is first judged by a later observe().
        if (inject_at && !injected && period >= *inject_at) {
            injected = true;
            r.injected_at = period;
            flush("");
            replay.push_back("# the fault, at " + point.label + ": after period " + std::to_string(period));
            for (auto &w : writes) {
                if (w.signal)
                    host_.sets(w.name, w.value);
                else
                    host_.setp(w.name, w.value);
                replay.push_back((w.signal ? "sets " : "setp ") + script_word(w.name) + " " + halhost::format(w.value));
            }
        }
        return false;
    };

    try {
        if (!vcd.empty()) {
            std::string line = "record " + script_word(vcd);
            for (auto &p : c.record)
                line += " " + script_word(p);
            // Recording starts before the first command, so that it covers the whole scenario. The
            // replay does not include this line.
            if (shell_->run_line(line, c.path, 0) != Shell::Status::ok)
                throw Error("cannot record the cell: " + since(err_, 0));
        }
        bool ended = false;
        for (const Command &cmd : scenario_) {
            if (cmd.kind == Kind::shell) {
                flush("");
                replay.push_back(standalone(cmd.line.text, c.dir));
                const std::size_t err_from = err_.str().size();
                // The counters run on across commands, so a failure shows as a rise over this one.
                // A failed command is looked at before a failed expect, and gives error rather
                // than violated.
                const long failed = shell_->commands_failed(), expects = shell_->expects_failed();
                const std::int64_t t = host_.now_ns();
                shell_->run_line(cmd.line.text, c.path, cmd.line.number);
                if (shell_->commands_failed() > failed) {
                    stop("error", since(err_, err_from));
                } else if (shell_->expects_failed() > expects) {
                    stop("violated", since(err_, err_from));
                } else if (host_.now_ns() != t) {
                    // Such periods would have passed without observe() and without counting
                    // towards the budget.
                    stop("error", located(c.path, cmd.line.number,
                                          "the command ran periods, which only wait, wait-expr and step may in a "
                                          "scenario"));
                }
                if (!r.outcome.empty()) {
                    ended = true;
                    break;
                }
                continue;
            }
            // Shell commands since the last period may have changed values, and a fault for period
            // 0 has to be written before the first step.
            if (observe()) {
                ended = true;
                break;
            }
            long taken = 0;
            for (;;) {
                // The end of the command is tested before the limits. A wait whose condition comes
                // true with its last allowed period therefore succeeds, and one that holds already
                // takes no period.
                if (cmd.kind == Kind::wait && cmd.until())
                    break;
                if (cmd.kind == Kind::step && taken == cmd.limit)
                    break;
                // The budget counts the periods of the whole cell, while taken counts those of
                // this command. With a budget of 100, a wait that begins at period 80 gets 20 at
                // most, whatever its own limit.
                if (period >= c.budget || (cmd.kind == Kind::wait && taken >= cmd.limit)) {
                    const auto s = current_step();
                    stop("waited", (period >= c.budget ? "the budget of " + std::to_string(c.budget) +
                                                             " periods ran out"
                                                       : "its wait ran out of its " + std::to_string(cmd.limit) +
                                                             " periods") +
                                       (s ? " at step " + c.steps[*s].label : std::string(" at no step")) +
                                       ", in " + cmd.line.text);
                    // This check passes when the replay comes to stand at the same step, unlike
                    // the checks for a property or the latch.
                    if (s)
                        final_check = "expect-expr " + steps_[*s].text() + "  # at step " + c.steps[*s].label;
                    break;
                }
                // A single period per turn, so that a violation or a trigger lasting one period is
                // not passed over.
                host_.step(1);
                ++period;
                ++taken;
                ++pending;
                if (observe())
                    break;
            }
            // Also reached when observe() ended the cell, so that the replay holds the periods up
            // to that point.
            flush("  # " + cmd.line.text);
            if (!r.outcome.empty()) {
                ended = true;
                break;
            }
        }
        // Set before the recording is closed: if closing fails, the catch below turns the outcome
        // into error.
        if (!ended)
            r.outcome = "completed";
        if (!vcd.empty() && shell_->run_line("record stop", c.path, 0) != Shell::Status::ok)
            throw Error("cannot finish the recording: " + since(err_, 0));
    } catch (const std::exception &e) {
        stop("error", e.what());
    }

    r.periods = period;
    // The time that passed on the host's clock, not the time it took to compute the cell.
    r.seconds = static_cast<double>(host_.now_ns() - start_ns) * 1e-9;
    if (const auto s = current_step())
        r.step = c.steps[*s].label;
    for (std::size_t k = 0; k < reached.size(); ++k)
        if (reached[k])
            r.reached.push_back(c.steps[k].label);
    // The set holds a pair once and sorts by step index, so the list follows the declarations and
    // not the order in which the cell made the moves.
    for (auto &[a, b] : transitions)
        r.transitions.emplace_back(c.steps[a].label, c.steps[b].label);
    // The script builds the machine as the constructor does, configuration first and then setup,
    // before the cell's own commands. A completed cell gets no script.
    if (r.outcome != "completed") {
        std::string s = "# Campaign " + c.name + ", cell " + std::to_string(cell) + ": fault " +
                        c.fault_of(cell).label() + " at " + point.label + ".\n# " + r.outcome + " after " +
                        std::to_string(r.periods) + " periods: " + r.detail + "\n";
        s += "# Run it with: halsim cell-" + std::to_string(cell) + ".hal\n";
        s += "source " + script_word(c.config.text) + "\n";
        for (auto &l : c.setup)
            s += standalone(l.text, c.dir) + "\n";
        for (auto &l : replay)
            s += l + "\n";
        // Stays empty, for one, when a wait ran out at no step; the script then ends with the last
        // command.
        if (!final_check.empty())
            s += final_check + "\n";
        r.replay = std::move(s);
    }
    return r;
}

} // namespace halsim
