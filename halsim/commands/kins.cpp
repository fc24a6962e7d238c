// Kinematics commands. The shell stands in for the motion controller: it calls
// the entry points of the loaded kinematics module and keeps the pose record
// from one forward call to the next, as the forward transform expects.
#include <array>
#include <cmath>
#include <mutex>
#include <ostream>

#include "kinematics.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

using Nine = std::array<double, KINEMATICS_JOINTS>;

// Zero until the first forward call or `kins pose`.
// One pose record for the machine, as its motion controller keeps one.
struct KinsState {
    std::mutex mutex; // for one kins command: the module's calls and the pose
    OrvPose pose{};
};

struct Kinematics {
    std::string module;
    kinematics_forward_fn forward;
    kinematics_inverse_fn inverse;
    kinematics_type_fn type;
};

// The first loaded module, in load order, that exports the three entry points.
Kinematics loaded_kinematics(const halhost::Host &host)
{
    for (const auto &m : host.modules()) {
        void *forward = host.module_symbol(m, "kinematicsForward");
        void *inverse = host.module_symbol(m, "kinematicsInverse");
        void *type = host.module_symbol(m, "kinematicsType");
        if (forward && inverse && type)
            return {m, reinterpret_cast<kinematics_forward_fn>(forward),
                    reinterpret_cast<kinematics_inverse_fn>(inverse),
                    reinterpret_cast<kinematics_type_fn>(type)};
    }
    throw halhost::Error("no kinematics module is loaded (none exports kinematicsForward, "
                         "kinematicsInverse and kinematicsType)");
}

// Words from `first` on, named as the usage names them.
Nine numbers(const Words &w, std::size_t first, const std::array<const char *, KINEMATICS_JOINTS> &names)
{
    Nine out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = parse_real(names[i], w[first + i]);
    return out;
}

constexpr std::array<const char *, KINEMATICS_JOINTS> joint_names = {"J0", "J1", "J2", "J3", "J4",
                                                                     "J5", "J6", "J7", "J8"};
constexpr std::array<const char *, KINEMATICS_JOINTS> pose_names = {"X", "Y", "Z", "A", "B",
                                                                    "C", "U", "V", "W"};

Nine fields(const OrvPose &p) { return {p.tran.x, p.tran.y, p.tran.z, p.a, p.b, p.c, p.u, p.v, p.w}; }
OrvPose pose(const Nine &f) { return {{f[0], f[1], f[2]}, f[3], f[4], f[5], f[6], f[7], f[8]}; }

void print(std::ostream &out, const Nine &values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        out << (i ? " " : "") << halhost::format(halhost::Value::real(values[i]));
    out << "\n";
}

constexpr std::array<const char *, KINEMATICS_JOINTS> pose_fields = {"x", "y", "z", "a", "b",
                                                                     "c", "u", "v", "w"};

// The module keeps its contract (it returns 0 for a pose the head cannot
// reach, or for parameters that are no numbers), so a result that is no
// number would pass unseen: say which fields it holds.
void warn_not_numbers(Shell &sh, const std::string &command, const Nine &values,
                      const std::array<const char *, KINEMATICS_JOINTS> &names, const char *after)
{
    std::string which;
    int count = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) {
            which += (count++ ? ", " : "") + std::string(names[i]);
        }
    if (count)
        sh.write_error("kins " + command + ": warning: " + which + (count == 1 ? " is not a number" : " are not numbers") +
                       "; the module returned 0" + after);
}

void kins(Shell &sh, const Words &w)
{
    Kinematics k = loaded_kinematics(sh.host());
    auto &state = sh.bench().state<KinsState>();
    std::lock_guard lock(state.mutex);
    OrvPose &kept = state.pose;
    const std::string &what = w[0];
    if (what == "type") {
        sh.out() << k.type() << "\n";
    } else if (what == "forward") {
        Nine joints = numbers(w, 1, joint_names);
        KINEMATICS_FORWARD_FLAGS fflags = 0;
        KINEMATICS_INVERSE_FLAGS iflags = 0;
        OrvPose result = kept;
        int r = k.forward(joints.data(), &result, &fflags, &iflags);
        if (r != 0)
            throw halhost::Error(k.module + ": kinematicsForward returned " + std::to_string(r));
        kept = result;
        print(sh.out(), fields(kept));
        warn_not_numbers(sh, what, fields(kept), pose_fields, " (the kept pose is no number until kins pose sets one)");
    } else if (what == "pose") {
        if (w.size() == 1)
            print(sh.out(), fields(kept));
        else
            kept = pose(numbers(w, 1, pose_names));
    } else { // inverse
        OrvPose p = pose(numbers(w, 1, pose_names));
        Nine joints{};
        KINEMATICS_INVERSE_FLAGS iflags = 0;
        KINEMATICS_FORWARD_FLAGS fflags = 0;
        int r = k.inverse(&p, joints.data(), &iflags, &fflags);
        if (r != 0)
            throw halhost::Error(k.module + ": kinematicsInverse returned " + std::to_string(r));
        print(sh.out(), joints);
        warn_not_numbers(sh, what, joints, joint_names, "");
    }
}

} // namespace

void register_kins_commands(CommandTable &t)
{
    t.add({"kins",
           {"type", "forward J0 J1 J2 J3 J4 J5 J6 J7 J8", "pose", "pose X Y Z A B C U V W",
            "inverse X Y Z A B C U V W"},
           "Call the loaded kinematics module; forward starts from the kept pose and keeps its result.",
           kins});
}

} // namespace halsim
