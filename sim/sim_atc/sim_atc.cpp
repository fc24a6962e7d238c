// Simulated machine side of the swing-arm tool changer, for running swingatc
// without the machine: the chain magazine with its count, zero and overshoot
// switches, the pot, the swing arm's turns and strokes, and the spindle tool
// clamp. Spindle orientation belongs to sim_spindle.
//
// Assumptions. Each stroke takes its set number of periods after its command
// and has no inertia; a double-acting stroke holds where it is while neither
// or both of its valve sides are energised, a clamp springs back when its
// solenoid drops. The chain moves a fixed part of a pot pitch per period.
// Around each pot the count cam is made for 0.3 pitch either side, the zero
// cam (pot 1 only) for 0.2 either side, so PotZero is made while PotCount is
// and drops before it; the overshoot cam (MagazineReverse) is made from 0.1
// to 0.3 pitch past the pot, still on the count cam, so the logic sees the
// pot on the count switch when it reverses. Reverse backs the chain onto the
// pot behind the count position and stops it there (the magazine's index),
// which is why reverse may stay commanded after an arrival. At load the
// machine stands at rest: arm up and at 0 in both turns, pot up and clamped,
// spindle tool clamped, pot 1 at the change position (PotCount and PotZero
// made), which is where swingatc's homing expects the chain. In arrive mode
// each arrival of the chain moves it a tenth of a pitch, from the middle of
// one stretch between cam edges to the middle of the next, so that every
// switch pattern the cams make is seen, in order.
#include <cstdint>

#include "../common/plant.h"

struct sim_atc_state {
    std::int64_t chain; // ticks travelled forward from pot 1, in [0, pots * pitch_ticks)
    int chain_toward; // arrive mode: the chain's command of the period before
    sim::travel tool, arm60, arm180, pot, potclamp, stroke;
};

#define SIM_ATC_MOTIONS(M, PIN)                                                                    \
    M(PIN, chain, "the chain's move to the next cam stretch")                                     \
    M(PIN, tool, "the spindle tool clamp or unclamp")                                              \
    M(PIN, arm60, "the arm turn between 0 and 60")                                                 \
    M(PIN, arm180, "the arm turn between 0 and 180")                                               \
    M(PIN, pot, "the pot down or up")                                                              \
    M(PIN, potclamp, "the pot unclamp or clamp")                                                   \
    M(PIN, stroke, "the arm down or up")

#define SIM_ATC_SWITCHES(S, PIN)                                                                   \
    S(PIN, 1, ToolClamped, "spindle tool clamped - connect to swingatc.N.ToolClamped")             \
    S(PIN, 2, ToolUnClamped, "spindle tool unclamped - connect to swingatc.N.ToolUnClamped")       \
    S(PIN, 3, Arm60Set, "arm at 60 - connect to swingatc.N.Arm60Set")                              \
    S(PIN, 4, Arm60Reset, "arm 60 turn at 0 - connect to swingatc.N.Arm60Reset")                   \
    S(PIN, 5, Arm180Set, "arm at 180 - connect to swingatc.N.Arm180Set")                           \
    S(PIN, 6, Arm180Reset, "arm 180 turn at 0 - connect to swingatc.N.Arm180Reset")                \
    S(PIN, 7, PotDown, "pot down - connect to swingatc.N.PotDown")                                 \
    S(PIN, 8, PotUp, "pot up - connect to swingatc.N.PotUp")                                       \
    S(PIN, 9, PotUnClamped, "pot unclamped - connect to swingatc.N.PotUnClamped")                  \
    S(PIN, 10, ArmUp, "arm up - connect to swingatc.N.ArmUp")                                      \
    S(PIN, 11, ArmDown, "arm down - connect to swingatc.N.ArmDown")                                \
    S(PIN, 12, PotCount, "a pot at the count position - connect to swingatc.N.PotCount")           \
    S(PIN, 13, PotZero, "pot 1 at the count position - connect to swingatc.N.PotZero")             \
    S(PIN, 14, MagazineReverse, "chain a little past the pot - connect to swingatc.N.MagazineReverse")

#define COMP_NAME sim_atc
#define COMP_DESCRIPTION \
    "Simulated tool changer for swingatc. Connect each command input to the swingatc output " \
    "of the same name and each switch output to the swingatc input of the same name, and add " \
    "the function to swingatc's thread after it (before it, it answers a period later). " \
    "Starts at rest - arm up and at 0 in both turns, pot up and clamped, spindle tool " \
    "clamped, pot 1 at the change position. " SIM_SWITCH_LIST(SIM_ATC_SWITCHES) \
    " Set stick to N and switch N holds its value; set stall to N and the " \
    "motion toward switch N stops short of it (12 to 14 jam the chain); 0 clears the fault. " \
    "Travel times in periods, 0 for the default."
#define COMP_FP 1
#define COMP_PINS(PIN)                                                                             \
    PIN(TLCChainForward, bit, in, "chain forward - connect to swingatc.N.TLCChainForward")        \
    PIN(TLCChainDecel, bit, in, "chain slow - connect to swingatc.N.TLCChainDecel")               \
    PIN(TLCChainReverse, bit, in, "chain reverse onto the pot - connect to swingatc.N.TLCChainReverse") \
    PIN(TLCPotDown, bit, in, "pot down valve - connect to swingatc.N.TLCPotDown")                 \
    PIN(TLCPotUp, bit, in, "pot up valve - connect to swingatc.N.TLCPotUp")                       \
    PIN(TLCPotUnClamp, bit, in, "pot unclamp solenoid - connect to swingatc.N.TLCPotUnClamp")     \
    PIN(TLCArm60Set, bit, in, "arm turn to 60 valve - connect to swingatc.N.TLCArm60Set")         \
    PIN(TLCArm60Reset, bit, in, "arm turn to 0 valve - connect to swingatc.N.TLCArm60Reset")      \
    PIN(TLCArm180Set, bit, in, "arm turn to 180 valve - connect to swingatc.N.TLCArm180Set")      \
    PIN(TLCArm180Reset, bit, in, "arm turn back from 180 valve - connect to swingatc.N.TLCArm180Reset") \
    PIN(TLCArmUp, bit, in, "arm up valve - connect to swingatc.N.TLCArmUp")                       \
    PIN(TLCArmDown, bit, in, "arm down valve - connect to swingatc.N.TLCArmDown")                 \
    PIN(ToolUnClamp, bit, in, "spindle tool unclamp solenoid - connect to swingatc.N.ToolUnClamp") \
    PIN(pots, s32, in, "pots in the magazine (0 for 24)")                                         \
    PIN(chain_periods, s32, in, "periods per pot at full speed (0 for 10, at least 4)")           \
    PIN(slow_periods, s32, in, "periods per pot slow or in reverse (0 for 40, at least 8)")      \
    PIN(tool_periods, s32, in, "periods to unclamp or clamp the spindle tool (0 for 10)")        \
    PIN(arm60_periods, s32, in, "periods for the arm turn between 0 and 60 (0 for 20)")          \
    PIN(arm180_periods, s32, in, "periods for the arm turn between 0 and 180 (0 for 30)")        \
    PIN(pot_periods, s32, in, "periods for the pot down or up (0 for 20)")                       \
    PIN(unclamp_periods, s32, in, "periods to unclamp or clamp the pot (0 for 10)")              \
    PIN(stroke_periods, s32, in, "periods for the arm down or up (0 for 20)")                    \
    PIN(stick, s32, in, "fault - number of the switch that holds its value, 0 for none")         \
    PIN(stall, s32, in, "fault - number of the switch whose motion stops short of it, 0 for none") \
    PIN(arrive_mode, bit, in, SIM_ARRIVE_MODE_DESC)                                               \
    SIM_ARRIVE_PINS(SIM_ATC_MOTIONS, PIN)                                                         \
    SIM_SWITCH_PINS(SIM_ATC_SWITCHES, PIN)                                                        \
    PIN(pot, s32, out, "number of the pot nearest the change position, for watching")
#define COMP_DATA sim_atc_state
#include "component.h"

SIM_SWITCH_NUMBERS(SIM_ATC_SWITCHES)

// The chain's position is counted in ticks, a whole number, so that a turn
// of the chain comes back to exactly where it started: a pitch is divisible
// by every travel time up to 16 periods (and 40, the slow default) and by
// 20 (arrive mode); other travel times move the nearest whole tick a period.
constexpr std::int64_t pitch_ticks = 720720000;

// Cam widths in tenths of a pot pitch: count cam either side of a pot, zero
// cam either side of pot 1, overshoot cam past a pot. At the shortest travel
// times each cam is still seen for a period at the speed where it matters
// (the overshoot cam only running slow).
constexpr std::int64_t count_cam = 3;
constexpr std::int64_t zero_cam = 2;
constexpr std::int64_t overshoot_from = 1;
constexpr std::int64_t tenth = pitch_ticks / 10;
constexpr std::int32_t max_pots = 1000;

// Arrive mode moves the chain in twentieths of a pitch: every cam edge lies
// on an even twentieth, so the odd ones are the middles between them.
constexpr std::int64_t twentieth = pitch_ticks / 20;

// The chain moves on only while it was commanded the same way in the
// period before, as a stroke arrives only once under way.
static std::int64_t chain_arriving(std::int64_t x, int toward, bool arrive)
{
    if (!arrive || !toward)
        return x;
    const std::int64_t n = (x + twentieth / 2) / twentieth;
    if (toward > 0)
        return (n + (n % 2 == 0 ? 1 : 2)) * twentieth;
    return std::max(n - 2, x / pitch_ticks * 20) * twentieth;
}

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    sim_atc_state *d = __comp_inst->_data;
    const sim::faults f{*stick, *stall};
    const bool free_timing = *arrive_mode;

    // Chain: full speed, slow with decel; reverse backs onto the pot behind.
    const std::int32_t want = *pots;
    const int npots = want > 0 ? std::min(want, max_pots) : 24;
    const int pitch = *TLCChainDecel ? sim::periods(*slow_periods, 40, 8)
                                     : sim::periods(*chain_periods, 10, 4);
    const std::int64_t step = (pitch_ticks + pitch / 2) / pitch;
    const std::int64_t turn = std::int64_t{npots} * pitch_ticks;
    const bool jammed = f.stall == PotCount_no || f.stall == PotZero_no || f.stall == MagazineReverse_no;
    std::int64_t x = d->chain % turn;
    if (jammed) {
        // stands where it is
    } else if (free_timing) {
        const int toward = sim::valve(*TLCChainForward, *TLCChainReverse);
        x = chain_arriving(x, toward == d->chain_toward ? toward : 0, *arrive_chain);
    } else if (*TLCChainForward && !*TLCChainReverse) {
        x += step;
    } else if (*TLCChainReverse && !*TLCChainForward) {
        x = std::max(x - step, x / pitch_ticks * pitch_ticks);
    }
    if (x >= turn)
        x -= turn;
    d->chain = x;
    d->chain_toward = free_timing && !jammed ? sim::valve(*TLCChainForward, *TLCChainReverse) : 0;
    *under_way_chain = d->chain_toward != 0;

    const std::int64_t nearest = (x + pitch_ticks / 2) / pitch_ticks;
    const std::int64_t phase = x - nearest * pitch_ticks; // ticks past the nearest pot
    const std::int64_t off = phase < 0 ? -phase : phase;
    const int at = static_cast<int>(nearest % npots) + 1;
    sim::show(PotCount, off < count_cam * tenth, PotCount_no, f.stick);
    sim::show(PotZero, at == 1 && off < zero_cam * tenth, PotZero_no, f.stick);
    sim::show(MagazineReverse, phase >= overshoot_from * tenth && phase < count_cam * tenth, MagazineReverse_no,
              f.stick);
    *pot = at;

    // Spindle tool clamp: the solenoid unclamps, a spring clamps.
    sim::drive(d->tool, sim::spring(*ToolUnClamp), SIM_PACE(sim::periods(*tool_periods, 10), tool),
               SIM_SW(ToolClamped), SIM_SW(ToolUnClamped), f);

    // Arm turns, 0 to 60 and 0 to 180.
    sim::drive(d->arm60, sim::valve(*TLCArm60Set, *TLCArm60Reset),
               SIM_PACE(sim::periods(*arm60_periods, 20), arm60), SIM_SW(Arm60Reset),
               SIM_SW(Arm60Set), f);
    sim::drive(d->arm180, sim::valve(*TLCArm180Set, *TLCArm180Reset),
               SIM_PACE(sim::periods(*arm180_periods, 30), arm180), SIM_SW(Arm180Reset),
               SIM_SW(Arm180Set), f);

    // Pot at the change position: down and up, unclamped by a solenoid.
    sim::drive(d->pot, sim::valve(*TLCPotDown, *TLCPotUp), SIM_PACE(sim::periods(*pot_periods, 20), pot),
               SIM_SW(PotUp), SIM_SW(PotDown), f);
    sim::drive(d->potclamp, sim::spring(*TLCPotUnClamp),
               SIM_PACE(sim::periods(*unclamp_periods, 10), potclamp), sim::no_switch,
               SIM_SW(PotUnClamped), f);

    // Arm stroke, up at rest.
    sim::drive(d->stroke, sim::valve(*TLCArmDown, *TLCArmUp),
               SIM_PACE(sim::periods(*stroke_periods, 20), stroke), SIM_SW(ArmUp),
               SIM_SW(ArmDown), f);
}
