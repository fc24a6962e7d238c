// Automatic tool changer: a chain magazine of tool pots and a double swing
// arm. Pots are counted from the count and zero switches, the requested pot
// is brought to the change position, and the ten-step exchange of spindle
// and pot tools runs on limit-switch feedback.
//
// Each instance keeps its own tool changer state in its data block, so that
// two instances (two changers, or two threads) never share a count or a step.
#include <cstdint>

struct swingatc_state {
    int toolpotcount;    // pot count; the zero switch is pot 1
    int currentpotcount; // pot the last completed preparation brought up
    int oldPotCount;     // switch readings of the previous call, 0 or 1
    int oldPotZero;
    int toolchangehomed;
    int initialstate;    // first-call outputs written
    // Exchange steps: a mask of 0 arms its step.
    int mask1, mask2, mask3, mask4, mask5, mask6, mask7, mask8, mask9, mask10;
};

#define COMP_NAME swingatc
#define COMP_DESCRIPTION "tool change"
#define COMP_FP 1
#define COMP_PINS(PIN)                                                     \
    PIN(reqToolChange, bit, in, "ORV2 tool change request")                \
    PIN(CurrentToolNumber, s32, in, "current tool number")                 \
    PIN(NextPocketNumber, s32, in, "next pocket number")                   \
    PIN(reqPocketPrepare, bit, in, "do tool select")                       \
    PIN(ToolChangePosition, bit, in, "tool change position")               \
    PIN(MaxPocketNumber, float, in, "highest pocket number allowed")       \
    PIN(reqTLCHome, bit, in, "tool changer home signal")                   \
    PIN(ManualMagazineRotate, bit, in, "rotate magazine")                  \
    PIN(ToolUnClampButton, bit, in, "tool change button")                  \
    PIN(SpindleAtZero, bit, in, "spindle at zero rpm")                     \
    PIN(SpindleOriented, bit, in, "spindle oriented")                      \
    PIN(ToolClamped, bit, in, "tool clamped")                              \
    PIN(ToolUnClamped, bit, in, "tool unclamped")                          \
    PIN(Arm60Set, bit, in, "tool change arm 60 at 60")                     \
    PIN(Arm60Reset, bit, in, "tool change arm 60 at 0")                    \
    PIN(Arm180Set, bit, in, "tool change arm 180 at 180")                  \
    PIN(Arm180Reset, bit, in, "tool change arm 180 at 0")                  \
    PIN(PotDown, bit, in, "tool change pot down")                          \
    PIN(PotUp, bit, in, "tool change pot up")                              \
    PIN(PotUnClamped, bit, in, "tool change pot unclamped")                \
    PIN(ArmUp, bit, in, "tool change arm up")                              \
    PIN(ArmDown, bit, in, "tool change arm down")                          \
    PIN(PotCount, bit, in, "tool pot count")                               \
    PIN(PotZero, bit, in, "tool pot zero")                                 \
    PIN(MagazineReverse, bit, in, "tool magazine reverse")                 \
    PIN(ToolChanged, bit, out, "tool change done")                         \
    PIN(ToolPrepared, bit, out, "tool selected")                           \
    PIN(reqSpindleOrient, bit, out, "request Spindle Orient")              \
    PIN(TLCArmUp, bit, out, "tool change arm up")                          \
    PIN(TLCArmDown, bit, out, "tool change arm down")                      \
    PIN(TLCArm60Set, bit, out, "tool change arm 60 to 60")                 \
    PIN(TLCArm60Reset, bit, out, "tool change arm 60 to 0")                \
    PIN(TLCArm180Set, bit, out, "tool change arm 180 to 180")              \
    PIN(TLCArm180Reset, bit, out, "tool change arm 180 to 0")              \
    PIN(TLCPotDown, bit, out, "tool change pot down")                      \
    PIN(TLCPotUp, bit, out, "tool change pot up")                          \
    PIN(TLCPotUnClamp, bit, out, "pot unclamp")                            \
    PIN(TLCChainForward, bit, out, "tool change magazine forward")         \
    PIN(AirBlast, bit, out, "tool change air blast")                       \
    PIN(ToolUnClamp, bit, out, "unclamp spindle tool")                     \
    PIN(TLCChainReverse, bit, out, "tool change magazine reverse")         \
    PIN(TLCChainDecel, bit, out, "tool change magazine slow")              \
    PIN(dbOUTPUT, float, out, "")                                          \
    PIN(dbmask1, bit, out, "")                                             \
    PIN(dbmask2, bit, out, "")                                             \
    PIN(dbmask3, bit, out, "")                                             \
    PIN(dbmask4, bit, out, "")                                             \
    PIN(dbmask5, bit, out, "")                                             \
    PIN(dbmask6, bit, out, "")                                             \
    PIN(dbmask7, bit, out, "")                                             \
    PIN(dbmask8, bit, out, "")                                             \
    PIN(dbmask9, bit, out, "")                                             \
    PIN(dbmask10, bit, out, "")
#define COMP_DATA swingatc_state
#include "component.h"

// Arms step `next` (0: none, the exchange is done) and disarms all others.
static void arm(swingatc_state *d, int next)
{
    d->mask1 = next != 1;
    d->mask2 = next != 2;
    d->mask3 = next != 3;
    d->mask4 = next != 4;
    d->mask5 = next != 5;
    d->mask6 = next != 6;
    d->mask7 = next != 7;
    d->mask8 = next != 8;
    d->mask9 = next != 9;
    d->mask10 = next != 10;
}

// CurrentToolNumber, MaxPocketNumber, reqTLCHome, ManualMagazineRotate and
// SpindleAtZero are wired for the machine but take no part in the sequence.
static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    swingatc_state *d = __comp_inst->_data;

    // Rest position: arm at 0 in both turns and up, pot up and clamped.
    if (!d->initialstate) {
        d->initialstate = 1;
        *TLCArm60Set = 0;
        *TLCArm60Reset = 1;
        *TLCPotDown = 0;
        *TLCPotUp = 1;
        *TLCArmDown = 0;
        *TLCArmUp = 1;
        *TLCArm180Set = 0;
        *TLCArm180Reset = 1;
        *TLCPotUnClamp = 0;
        *reqSpindleOrient = 0;
    }

    // Pot counting. Reverse is commanded only to back onto the pot: those
    // edges are not pots. The zero switch wins over a count in the same call.
    // A dead zero switch must not let the count overflow.
    if (!*PotCount && d->oldPotCount && !*TLCChainReverse && d->toolchangehomed &&
        d->toolpotcount < INT32_MAX)
        d->toolpotcount++;
    if (*PotZero && !d->oldPotZero)
        d->toolpotcount = 1;
    d->oldPotCount = *PotCount ? 1 : 0;
    d->oldPotZero = *PotZero ? 1 : 0;

    // Pocket preparation.
    if (*reqPocketPrepare) {
        if (*NextPocketNumber == d->currentpotcount) {
            *ToolPrepared = 1;
            *ToolChanged = 0;
            d->mask1 = 0;
        } else {
            *TLCChainReverse = 0;
            *TLCChainDecel = 0;
            *TLCChainForward = 1;
            *ToolPrepared = 0;
            // Homing: a chain first moved while off the zero switch stands at pot 1.
            if (!d->toolchangehomed && !*PotZero) {
                d->toolchangehomed = 1;
                d->toolpotcount = 1;
            }
            if (*NextPocketNumber == d->toolpotcount) {
                *TLCChainDecel = 1;
                if (*MagazineReverse) {
                    *TLCChainForward = 0;
                    *TLCChainReverse = 1;
                    if (*PotCount) {
                        *ToolPrepared = 1;
                        *ToolChanged = 0;
                        d->currentpotcount = *NextPocketNumber;
                        d->mask1 = 0;
                    }
                }
            }
        }
    }

    // Manual tool unclamp with air blast; during a tool change the exchange owns both.
    if (!*reqToolChange) {
        *AirBlast = *ToolUnClampButton;
        *ToolUnClamp = *ToolUnClampButton;
    }

    // Exchange: each step runs once its own mask arms it and the switches
    // confirm every motion before it; steps whose guards hold chain in one call.
    if (*reqToolChange) {
        if (*ToolChangePosition && !d->mask1) { // pot down, orient the spindle
            *ToolChanged = 0;
            *TLCPotUp = 0;
            *TLCPotDown = 1;
            *reqSpindleOrient = 1;
            arm(d, 2);
        }
        if (*ToolChangePosition && !d->mask2 && *SpindleOriented && *PotDown) { // arm 60 to 60
            *TLCArm60Reset = 0;
            *TLCArm60Set = 1;
            arm(d, 3);
        }
        if (*ToolChangePosition && !d->mask3 && *SpindleOriented && *PotDown && *Arm60Set) {
            // unclamp pot and spindle tool
            *TLCPotUnClamp = 1;
            *ToolUnClamp = 1;
            *AirBlast = 1;
            arm(d, 4);
        }
        if (*ToolChangePosition && !d->mask4 && *SpindleOriented && *PotDown && *Arm60Set &&
            *PotUnClamped && *ToolUnClamped) { // arm down
            *TLCArmUp = 0;
            *TLCArmDown = 1;
            arm(d, 5);
        }
        if (*ToolChangePosition && !d->mask5 && *SpindleOriented && *PotDown && *Arm60Set &&
            *PotUnClamped && *ToolUnClamped && *ArmDown) { // arm 180 to 180
            *TLCArm180Reset = 0;
            *TLCArm180Set = 1;
            arm(d, 6);
        }
        if (*ToolChangePosition && !d->mask6 && *SpindleOriented && *PotDown && *Arm60Set &&
            *PotUnClamped && *ToolUnClamped && *ArmDown && *Arm180Set) { // arm up
            *TLCArmDown = 0;
            *TLCArmUp = 1;
            arm(d, 7);
        }
        if (*ToolChangePosition && !d->mask7 && *SpindleOriented && *PotDown && *Arm60Set &&
            *PotUnClamped && *ToolUnClamped && *Arm180Set && *ArmUp) {
            // clamp spindle tool and pot
            *ToolUnClamp = 0;
            *TLCPotUnClamp = 0;
            *AirBlast = 0;
            arm(d, 8);
        }
        if (*ToolChangePosition && !d->mask8 && *SpindleOriented && *PotDown && *Arm60Set &&
            *Arm180Set && *ArmUp && !*PotUnClamped && *ToolClamped) { // arm 60 to 0
            *TLCArm60Set = 0;
            *TLCArm60Reset = 1;
            arm(d, 9);
        }
        if (*ToolChangePosition && !d->mask9 && *SpindleOriented && *PotDown && *Arm180Set &&
            *ArmUp && !*PotUnClamped && *ToolClamped && *Arm60Reset) { // arm 180 to 0, pot up
            *TLCArm180Set = 0;
            *TLCArm180Reset = 1;
            *TLCPotDown = 0;
            *TLCPotUp = 1;
            arm(d, 10);
        }
        if (*ToolChangePosition && !d->mask10 && *SpindleOriented && *ArmUp && !*PotUnClamped &&
            *ToolClamped && *Arm60Reset && *Arm180Reset && *PotUp) { // done
            *ToolChanged = 1;
            *ToolPrepared = 0;
            *reqSpindleOrient = 0;
            arm(d, 0);
        }

        *dbmask1 = d->mask1 != 0;
        *dbmask2 = d->mask2 != 0;
        *dbmask3 = d->mask3 != 0;
        *dbmask4 = d->mask4 != 0;
        *dbmask5 = d->mask5 != 0;
        *dbmask6 = d->mask6 != 0;
        *dbmask7 = d->mask7 != 0;
        *dbmask8 = d->mask8 != 0;
        *dbmask9 = d->mask9 != 0;
        *dbmask10 = d->mask10 != 0;
    }

    *dbOUTPUT = static_cast<real_t>(d->toolpotcount);
}
