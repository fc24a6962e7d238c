// Explore: every state the machine logic and its plant can reach, breadth
// first, from the state the host stands in. A state is the arena's bytes
// (all HAL state, see halhost/snapshot.h); in every period the environment
// may give each free input any of the values, and the thread's functions run
// once. Only the bytes those functions and the free inputs may write can
// differ between states, so a period reads and writes those alone (checked
// on a sample of states). Visited states are kept as 64-bit fingerprints
// only; the frontier keeps each state as the words in which it differs from
// the first.
#ifndef HALSIM_EXPLORE_H
#define HALSIM_EXPLORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "explore/explore_expr.h"
#include "halhost/host.h"
#include "halhost/snapshot.h"

namespace halsim {

struct FreeInput {
    std::string name;
    halhost::ValueRef ref;
    std::vector<halhost::Value> values;
    // A bit that, while FALSE in a state, says the next period does not read
    // this input (a plant's under-way pin): it then keeps its first value.
    std::optional<halhost::ValueRef> only_while;
    bool signal = false; // set with sets, else setp
};

struct Property {
    enum class Kind { never, always_reachable };
    Kind kind;
    Expr expr;
    std::string text() const { return (kind == Kind::never ? "never " : "always-reachable ") + expr.text(); }
};

struct ExploreProgress {
    std::uint64_t states, transitions;
    int depth;
    double seconds;
};

struct ExploreSetup {
    std::vector<FreeInput> inputs;
    std::vector<Property> properties;
    std::uint64_t max_states = 0; // 0: no bound
    unsigned jobs = 0;            // worker processes for large levels; 0: one a core, 1: none
    std::size_t parallel_from = 64; // states in a level that make it large
    // Slots of the visited table once levels are shared out, at least. A
    // level that finds more than the room left is expanded again in a
    // table twice the size.
    std::size_t least_table = std::size_t{1} << 20;
    std::function<void(const ExploreProgress &)> progress; // about once a second
    bool (*interrupted)() = nullptr; // asked between states: end with the partial result
};

struct Violation {
    std::size_t property;             // index into the setup's properties
    std::vector<std::uint64_t> path;  // the input combination of each period
    std::uint64_t dead_ends = 0;      // always-reachable: states that can never reach it
};

struct ExploreResult {
    std::uint64_t states = 0, transitions = 0;
    int depth = 0;
    double seconds = 0;
    bool partial = false;
    std::string partial_why; // "--max-states 1000", "interrupted"
    std::vector<Violation> violations; // in property order, at most one each
    double collision_probability = 0;
    std::size_t visited_bytes = 0;     // the fingerprint table
    std::size_t path_bytes = 0;        // the way back to each state, for counterexamples
    std::size_t graph_bytes = 0;       // always-reachable: state numbers
    std::size_t disk_bytes = 0;        // always-reachable: the transitions, in a temporary file
    std::size_t state_bytes = 0;       // bytes of HAL memory in a state
    std::size_t tracked_bytes = 0;     // of them, those the thread's functions and the free inputs may write
    std::size_t peak_bytes = 0;        // the most the search held at once
    std::uint64_t combinations = 0;    // input combinations of the state that had the most
    std::uint64_t periods = 0;         // periods run
};

class Explorer {
public:
    // Checks that it can run: stepped, the functions in one thread. Throws
    // halhost::Error naming what stands in the way.
    Explorer(halhost::Host &host, ExploreSetup setup);

    // Leaves the host in the state it found it in. Throws halhost::Error for
    // a module that keeps state outside HAL memory, naming it.
    ExploreResult run();

    const ExploreSetup &setup() const { return setup_; }
    const std::string &thread() const { return thread_; }
    // Input values of a combination, one per free input.
    std::vector<halhost::Value> combination(std::uint64_t c) const;
    // What the free inputs held when explore began.
    const std::vector<halhost::Value> &initial_inputs() const { return initial_; }

private:
    // every_byte: compare and put back the whole arena, for a module that
    // writes beyond its own bytes.
    ExploreResult search(bool every_byte);

    struct Funct {
        hal_funct_t fn;
        void *arg;
        std::string name, module, owner;
    };

    halhost::Host &host_;
    ExploreSetup setup_;
    std::string thread_;
    long period_ns_ = 0;
    std::vector<Funct> functs_;
    std::vector<halhost::Value> initial_;
};

class Shell;
// The setup that a shell's free, never and always-reachable lines give, with
// the arrive pins of every plant in arrive mode free (see sim/common/plant.h).
ExploreSetup explore_setup(Shell &shell);

// Reads a value where it is stored.
halhost::Value load(const halhost::ValueRef &ref);

} // namespace halsim

#endif
