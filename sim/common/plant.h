// What the plant models share: strokes that take a set number of periods
// between two end switches, and the fault pins that hold a switch or stop a
// stroke short of its end. Plain functions on plain data, fixed work, so
// that they can run in a realtime function.
//
// Faults name switches by number (the order of a model's switch outputs,
// from 1): `stick` N holds switch N at the value it has, `stall` N stops the
// motion that heads for switch N short of it. 0, or a number that names no
// switch, is no fault.
//
// Each model declares its switches once, in a table
//
//   #define MODEL_SWITCHES(S, PIN) S(PIN, 1, name, "description") ...
//
// from which come its switch pins (SIM_SWITCH_PINS inside COMP_PINS), their
// numbers (SIM_SWITCH_NUMBERS: name_no), the list in its description
// (SIM_SWITCH_LIST) and the ends passed to drive (SIM_SW(name)).
//
// Arrive mode (a model's arrive_mode pin TRUE), for exploring every order of
// events: a commanded motion leaves its start in the period it is commanded
// and arrives in the first later period in which its own arrive pin
// (arrive_X) is TRUE, whatever its travel time; the default mode keeps the
// travel times. Its output under_way_X is TRUE while motion X stands
// between its ends: only then does the next period read arrive_X, which is
// how explore knows which arrive pins can matter. SIM_ARRIVE_PINS declares
// both pins of a motion, SIM_PACE passes them to drive.
#ifndef SIM_COMMON_PLANT_H
#define SIM_COMMON_PLANT_H

#include <algorithm>
#include <cstdint>

#include "hal.h"

#define SIM_SWITCH_PIN_(PIN, n, name, desc) PIN(name, bit, out, "(switch " #n ") " desc)
#define SIM_SWITCH_PINS(SWITCHES, PIN) SWITCHES(SIM_SWITCH_PIN_, PIN)
#define SIM_SWITCH_NUMBER_(PIN, n, name, desc) name##_no = n,
#define SIM_SWITCH_NUMBERS(SWITCHES) enum : int { SWITCHES(SIM_SWITCH_NUMBER_, ~) };
#define SIM_SWITCH_ITEM_(PIN, n, name, desc) " " #n "=" #name
#define SIM_SWITCH_LIST(SWITCHES) "Switch numbers for the faults:" SWITCHES(SIM_SWITCH_ITEM_, ~) "."
#define SIM_SW(name) sim::sw{name, name##_no}
#define SIM_ARRIVE_MODE_DESC \
    "TRUE: each motion arrives in the first period after it sets off in which its arrive pin is TRUE (for explore); FALSE: after its travel time"
#define SIM_ARRIVE_PIN_(PIN, motion, what) PIN(arrive_##motion, bit, in, "arrive mode - " what " arrives")
#define SIM_UNDER_WAY_PIN_(PIN, motion, what) \
    PIN(under_way_##motion, bit, out, "arrive mode - " what " is under way, so arrive_" #motion " counts")
#define SIM_ARRIVE_PINS(MOTIONS, PIN) MOTIONS(SIM_ARRIVE_PIN_, PIN) MOTIONS(SIM_UNDER_WAY_PIN_, PIN)
#define SIM_PACE(periods_value, motion) sim::pace{(periods_value), *arrive_mode, *arrive_##motion, under_way_##motion}

namespace sim {

// A thousand seconds at 1 ms: long enough for any machine, small enough that
// positions in half periods never overflow.
inline constexpr std::int32_t max_periods = 1000000;

// A travel time from its pin: the default when the pin is 0 or negative.
inline int periods(std::int32_t pin, int fallback, int least = 1)
{
    if (pin <= 0)
        return fallback;
    return std::clamp<std::int32_t>(pin, least, max_periods);
}

// Direction of a stroke from its commands: +1 toward the work end, -1 toward
// the rest end, 0 where it stands. A double-acting valve moves only while
// exactly one side is energised; a single solenoid works against a spring.
inline int valve(bool to_work, bool to_rest)
{
    return to_work == to_rest ? 0 : to_work ? 1 : -1;
}
inline int spring(bool energised)
{
    return energised ? 1 : -1;
}

// One stroke between a rest end and a work end. The position counts half
// periods from the rest end, so that even a stroke of one period leaves its
// start switch one period before it makes its end switch.
struct travel {
    int pos = 0;     // 0 at rest, 2 * periods at the work end
    int periods = 0; // travel time the position is measured in; 0 until the first move

    // One period toward an end (+1 work, -1 rest, 0 holds). A stalled motion
    // stops half a period short of the end it heads for; one already there stays.
    void move(int toward, int travel_periods, bool stall_rest, bool stall_work)
    {
        rescale(travel_periods);
        const int full = 2 * periods;
        if (toward > 0) {
            const int end = stall_work ? full - 1 : full;
            if (pos < end)
                pos = std::min(pos + 2, end);
        } else if (toward < 0) {
            const int end = stall_rest ? 1 : 0;
            if (pos > end)
                pos = std::max(pos - 2, end);
        }
    }

    // Arrive mode: a stroke sets off into the middle and stands there until
    // a later period in which its arrive flag is set; a stalled one never
    // gets there.
    void move_arriving(int toward, bool arrive, bool stall_rest, bool stall_work)
    {
        rescale(1);
        const bool arrives = arrive && under_way();
        if (toward > 0) {
            const int end = stall_work ? 1 : 2;
            if (pos < end)
                pos = arrives ? end : 1;
        } else if (toward < 0) {
            const int end = stall_rest ? 1 : 0;
            if (pos > end)
                pos = arrives ? end : 1;
        }
    }
    bool under_way() const { return periods == 1 && pos == 1; }

    bool at_rest() const { return pos == 0; }
    bool at_work() const { return periods > 0 && pos == 2 * periods; }

private:
    // A new travel time keeps the ends where they are and a stroke in motion
    // between them, at the same fraction of its way.
    void rescale(int travel_periods)
    {
        if (periods && periods != travel_periods && pos != 0) {
            if (pos == 2 * periods)
                pos = 2 * travel_periods;
            else
                pos = static_cast<int>(std::clamp<std::int64_t>(
                    std::int64_t{pos} * travel_periods / periods, 1, 2 * travel_periods - 1));
        }
        periods = travel_periods;
    }
};

// The fault pins as one period reads them.
struct faults {
    std::int32_t stick, stall;
};

// Writes switch number `number` unless the stick fault holds it.
inline void show(hal_bit_t *sw, bool value, int number, std::int32_t stick)
{
    if (stick != number)
        *sw = value;
}

// A switch pin and its number.
struct sw {
    hal_bit_t *pin;
    int number;
};
// Where a stroke has no switch (a clamp that reports only unclamped).
inline constexpr sw no_switch{nullptr, 0};

// How a stroke's time passes: its travel time, or in arrive mode whether
// this may be the period it arrives in, and where to show it under way.
struct pace {
    int periods;
    bool arrive_mode;
    bool arrive;
    hal_bit_t *under_way;
};

// One period of a stroke between its rest and work switches, shown on them.
inline void drive(travel &t, int toward, pace p, sw rest, sw work, faults f)
{
    const bool stall_rest = rest.pin && f.stall == rest.number;
    const bool stall_work = f.stall == work.number;
    if (p.arrive_mode)
        t.move_arriving(toward, p.arrive, stall_rest, stall_work);
    else
        t.move(toward, p.periods, stall_rest, stall_work);
    if (rest.pin)
        show(rest.pin, t.at_rest(), rest.number, f.stick);
    show(work.pin, t.at_work(), work.number, f.stick);
    *p.under_way = p.arrive_mode && t.under_way();
}

} // namespace sim

#endif
