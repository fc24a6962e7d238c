// The two-range spindle gearbox (low and high, one shifting output and one
// engaged switch per range): its pins, and the shift and drive steps that
// each of its components takes alike. The steps take the component's
// instance record.
#ifndef GEARBOX_COMMON_TWO_RANGE_H
#define GEARBOX_COMMON_TWO_RANGE_H

#define TWO_RANGE_GEARBOX_PINS(PIN)                                  \
    PIN(SpindleCommand, float, in, "spindle speed command")          \
    PIN(minspeed, float, in, "lowest spindle speed")                 \
    PIN(gear1max, float, in, "low gear max speed")                   \
    PIN(gear2max, float, in, "high gear max speed")                  \
    PIN(gain1, float, in, "low gear voltage ratio")                  \
    PIN(gain2, float, in, "high gear voltage ratio")                 \
    PIN(spinovride, float, in, "spindle over ride percentage")       \
    PIN(reqSpindleOn, bit, in, "request Spindle Start")              \
    PIN(reqSpindleOrient, bit, in, "request Spindle Orient")         \
    PIN(SpindleAtZero, bit, in, "spindle at zero rpm")               \
    PIN(SpindleAlarmed, bit, in, "spindle alarm")                    \
    PIN(SpindleInHigh, bit, in, "in high gear")                      \
    PIN(SpindleInLow, bit, in, "in low gear")                        \
    PIN(ToolClamped, bit, in, "tool clamped")                        \
    PIN(SpindleScale, float, out, "spindle gear scale")              \
    PIN(SpindleGear, float, out, "spindle gear range")               \
    PIN(SpindleSpeed, float, out, "spindle speed command to VFD")    \
    PIN(HighGear, bit, out, "high gear")                             \
    PIN(LowGear, bit, out, "low gear")                               \
    PIN(SpindleOrient, bit, out, "orient spindle")                   \
    PIN(SpindleOn, bit, out, "start spindle")

namespace gearbox {

// Range Gear (1 low, 2 high) differs from the recorded one: the drive stays
// enabled at zero speed to bring the spindle down, and the range is engaged
// and recorded in SpindleGear only once the spindle stands still.
template <class Inst>
void shift_at_standstill(Inst *inst, int Gear)
{
    *inst->SpindleSpeed = 0;
    *inst->SpindleOn = 1;
    if (*inst->SpindleAtZero) {
        *inst->LowGear = Gear == 1;
        *inst->HighGear = Gear == 2;
        *inst->SpindleGear = Gear;
    }
}

// Drives the spindle in the recorded range once its switch confirms it, the
// tool is clamped and the spindle is requested; otherwise the drive keeps
// its last command. The command goes through with its sign, scaled by the
// range's gain in single precision.
template <class Inst>
void drive_in_recorded_range(Inst *inst)
{
    bool InGear = false;
    float gain = 0;
    if (*inst->SpindleInLow && *inst->LowGear) {
        gain = static_cast<float>(*inst->gain1);
        InGear = true;
    } else if (*inst->SpindleInHigh && *inst->HighGear) {
        gain = static_cast<float>(*inst->gain2);
        InGear = true;
    }

    if (*inst->ToolClamped && InGear && *inst->reqSpindleOn) {
        *inst->SpindleSpeed = *inst->SpindleCommand * gain;
        *inst->SpindleOrient = 0;
        *inst->SpindleOn = 1;
    }
}

} // namespace gearbox

#endif
