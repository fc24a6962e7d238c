// Kinematics of a machine with three linear axes and a B-over-A head (B about
// Y carrying A about X). Both directions compensate the pivot length (extended
// by the W joint), the offset errors and angular skews of the rotary axes and
// the squareness errors of the Y and Z axes. The correction terms are set as
// HAL parameters and may change at any time, so every use reads the block.
#include <cmath>

#include "hal.h"
#include "kinematics.h"
#include "module.h"

// field, HAL name after "headxform.", default
#define HEADXFORM_PARAMS(P)              \
    P(pivot_length, "pivot-length", 1.0) \
    P(aerry, "aerry", 0.0)               \
    P(berrx, "berrx", 0.0)               \
    P(berrz, "berrz", 0.0)               \
    P(yskewx, "yskewx", 0.0)             \
    P(yskewz, "yskewz", 0.0)             \
    P(zskewx, "zskewx", 0.0)             \
    P(zskewy, "zskewy", 0.0)             \
    P(askew, "askew", 0.0)               \
    P(bskew, "bskew", 0.0)

struct haldata_t {
#define HEADXFORM_FIELD(field, name, initial) hal_float_t field;
    HEADXFORM_PARAMS(HEADXFORM_FIELD)
#undef HEADXFORM_FIELD
};

static const char headxform_modinfo[] RTAPI_MODINFO = "license=GPL\0"
                                                      "depends=hal_lib";

static int comp_id;
static haldata_t *haldata;

namespace {

constexpr double pi = 3.141592653589793;
constexpr int enomem = -12;

double to_radians(double v) { return pi * v / 180.0; }
double to_degrees(double v) { return v * 180.0 / pi; }
double slope_angle(double slope) { return std::atan2(slope, 1.0); }

} // namespace

// The pivot-length and squareness terms depend on the pose being computed, so
// they are taken at the pose the caller passes in, the result of its previous call.
RTAPI_EXPORT int kinematicsForward(const double *joints, OrvPose *pos,
                                   const KINEMATICS_FORWARD_FLAGS *, KINEMATICS_INVERSE_FLAGS *)
{
    const double entryY = pos->tran.y;
    const double entryZ = pos->tran.z;
    const double entryA = pos->a;
    const double entryB = pos->b;

    // Angles and their sines and cosines
    const double joint3radians = to_radians(joints[3]);
    const double joint4radians = to_radians(joints[4]);
    const double askewAngle = slope_angle(haldata->askew);
    const double bskewAngleNeg = slope_angle(-haldata->bskew);
    const double bskewAngle = slope_angle(haldata->bskew);
    const double sinAskewAngle = std::sin(askewAngle);
    const double cosAskewAngle = std::cos(askewAngle);
    const double cosBskewAngleNeg = std::cos(bskewAngleNeg);
    const double sinJoint3 = std::sin(joint3radians);
    const double cosJoint3 = std::cos(joint3radians);
    const double sinJoint4 = std::sin(joint4radians);
    const double cosJoint4 = std::cos(joint4radians);

    // Pose angles: the ideal head's angles that point the tool as the skewed head does
    const double fva11 = sinAskewAngle * sinJoint3;
    const double fva12 = sinJoint3 * cosAskewAngle;
    const double fva14 = fva11 / cosJoint4;
    const double fva15 = sinJoint4 * fva14;
    const double fva16 = fva15 - cosJoint3;
    const double fva17 = fva16 * cosJoint4;
    const double fva18 = sinJoint4 * fva16;
    const double fva19 = haldata->bskew * fva12;
    const double fva20 = fva18 + fva19 - fva14;
    const double fva22 = fva20 * cosBskewAngleNeg;
    const double fbcomp = to_degrees(std::atan2(-fva22, -fva17));
    const double fva25 = fva12 / cosBskewAngleNeg;
    const double fva26 = fva22 * haldata->bskew;
    const double fva27 = fva25 - fva26;
    // fva27 is sin a; cos a comes from the tool direction's other two
    // components, since sqrt(1 - fva27²) loses every digit as |a| nears 90°.
    const double headX = sinAskewAngle * sinJoint3 * cosJoint4 + cosJoint3 * sinJoint4;
    const double headY = -cosAskewAngle * sinJoint3;
    const double toolX = headX * std::cos(bskewAngle) + headY * std::sin(bskewAngle);
    const double toolZ = cosJoint3 * cosJoint4 - sinAskewAngle * sinJoint3 * sinJoint4;
    const double facomp = to_degrees(std::atan2(fva27, std::sqrt(toolX * toolX + toolZ * toolZ)));

    // Head offset vector
    const double sinBskewAngle = std::sin(bskewAngle);
    const double cosBskewAngle = std::cos(bskewAngle);
    const double fva39 = haldata->berrz * sinJoint4;
    const double fva40 = haldata->berrx * cosJoint4;
    const double fva41 = fva39 + fva40;
    const double fva42 = cosBskewAngle * fva41;
    const double fva43 = haldata->aerry * cosJoint3;
    const double fva44 = cosAskewAngle * fva43;
    const double fva45 = fva44 * sinBskewAngle;
    const double fva46 = fva43 * sinAskewAngle;
    const double fva47 = fva46 * cosJoint4;
    const double fva48 = cosBskewAngle * fva47;
    const double fva49 = sinJoint3 * haldata->aerry;
    const double fva50 = fva49 * sinJoint4;
    const double fva51 = fva50 * cosBskewAngle;
    const double fva52 = fva41 * -sinBskewAngle;
    const double fva53 = fva44 * cosBskewAngle;
    const double fva54 = fva47 * sinBskewAngle;
    const double fva55 = fva50 * -sinBskewAngle;
    const double fva56 = haldata->berrz * cosJoint4;
    const double fva57 = sinJoint4 * haldata->berrx;
    const double fva58 = fva46 * sinJoint4;
    const double fva59 = fva49 * cosJoint4;
    const double fxcomp = fva42 + fva45 - fva48 + fva51;
    const double fycomp = fva52 + fva53 + fva54 + fva55;
    const double fzcomp = fva56 - fva57 + fva58 + fva59;

    // Pivot-length vector, at entry a and entry b
    const double forwardpivotlengthcompX = (haldata->pivot_length + joints[8]) *
                                           std::cos(to_radians(entryA)) *
                                           std::sin(to_radians(entryB));
    const double forwardpivotlengthcompY =
        (haldata->pivot_length + joints[8]) * std::sin(to_radians(entryA));
    const double forwardpivotlengthcompZ = (haldata->pivot_length + joints[8]) *
                                               std::cos(to_radians(entryA)) *
                                               std::cos(to_radians(entryB)) +
                                           haldata->pivot_length;

    // Squareness of the linear axes, at entry y and entry z
    const double yskewxAngle = slope_angle(haldata->yskewx);
    const double hypotyskewxAngle = entryY / std::cos(yskewxAngle);
    const double forwardYskewcompXY = hypotyskewxAngle - entryY;
    const double forwardYskewcompYX = hypotyskewxAngle * std::sin(yskewxAngle);
    const double zskewxAngle = slope_angle(haldata->zskewx);
    const double hypotzskewxAngle = (entryZ - haldata->pivot_length) / std::cos(zskewxAngle);
    const double forwardZskewcompXZ = hypotzskewxAngle - entryZ;
    const double forwardZskewcompZX = std::sin(zskewxAngle) * hypotzskewxAngle;
    const double zskewyAngle = slope_angle(haldata->zskewy);
    const double hypotzskewyAngle = (entryZ - haldata->pivot_length) / std::cos(zskewyAngle);
    const double forwardZskewcompYZ = hypotzskewyAngle - entryZ;
    const double forwardZskewcompZY = hypotzskewyAngle * std::sin(zskewyAngle);
    const double yskewzAngle = slope_angle(haldata->yskewz);
    const double hypotyskewzAngle = entryY / std::cos(yskewzAngle);
    const double forwardYskewcompZY = hypotyskewzAngle - entryY;
    const double forwardYskewcompYZ = std::sin(yskewzAngle) * hypotyskewzAngle;

    // Result
    pos->tran.x = joints[0] - fxcomp - forwardpivotlengthcompX - forwardYskewcompYX -
                  forwardZskewcompZX;
    pos->tran.y = joints[1] - fycomp + forwardpivotlengthcompY - forwardYskewcompXY -
                  forwardZskewcompZY - forwardYskewcompZY;
    pos->tran.z = joints[2] - fzcomp - forwardpivotlengthcompZ - forwardZskewcompXZ -
                  forwardZskewcompYZ - forwardYskewcompYZ;
    pos->a = facomp;
    pos->b = fbcomp;
    pos->c = joints[5];
    pos->u = joints[6];
    pos->v = joints[7];
    pos->w = joints[8];
    return 0;
}

RTAPI_EXPORT int kinematicsInverse(const OrvPose *pos, double *joints,
                                   const KINEMATICS_INVERSE_FLAGS *, KINEMATICS_FORWARD_FLAGS *)
{
    const double x = pos->tran.x, y = pos->tran.y, z = pos->tran.z;
    const double a = pos->a, b = pos->b;
    const double c = pos->c, u = pos->u, v = pos->v, w = pos->w;

    // Angles and their sines and cosines
    const double posaRadians = to_radians(a);
    const double posbRadians = to_radians(b);
    const double askewAngle = slope_angle(haldata->askew);
    const double bskewAngleNeg = slope_angle(-haldata->bskew);
    const double bskewAngle = slope_angle(haldata->bskew);
    const double sinPosA = std::sin(posaRadians);
    const double cosPosA = std::cos(posaRadians);

    // Joint angles of the skewed head that point the tool along the pose's direction
    const double iva11 = std::sin(-posbRadians) * cosPosA;
    const double iva12 = iva11 / std::cos(bskewAngleNeg);
    const double iva13 = std::sin(bskewAngleNeg) * iva12;
    const double iva14 = sinPosA - iva13;
    const double iva15 = std::cos(bskewAngleNeg) * iva14;
    const double iva16 = iva15 / std::cos(askewAngle);
    // iva15 is the Y component of the tool direction turned back by the
    // B-axis skew, iva16 the sine of the A joint angle. Their cosines come
    // from the components across Y, not as sqrt(1 - s²): that form loses
    // every digit as |a| nears 90° (NaN at 89.999999°). Where no A angle
    // reaches the direction, iva18 is still not a number.
    const double tiltX = cosPosA * std::sin(posbRadians) * std::cos(bskewAngle) + sinPosA * std::sin(bskewAngle);
    const double tiltZ = cosPosA * std::cos(posbRadians);
    const double iva24 = std::sqrt(tiltX * tiltX + tiltZ * tiltZ);
    const double sinAskewMagnitude = std::fabs(std::sin(askewAngle));
    const double iva18 = std::sqrt((iva24 - sinAskewMagnitude) * (iva24 + sinAskewMagnitude)) / std::cos(askewAngle);
    const double iva17 = std::atan2(iva16, iva18);
    const double iacomp = to_degrees(iva17);
    const double iva19 = iva18 * std::sin(posbRadians);
    const double iva20 = iva16 * std::sin(askewAngle);
    const double iva21 = iva20 * std::cos(posbRadians);
    const double iva22 = -iva19 - iva21;
    // The arcsines of iva22 / iva24 and iva27 / iva24, each as the angle of
    // its sine and its cosine across the same plane.
    const double iva25 = to_degrees(std::atan2(iva22, std::fabs(iva18 * std::cos(posbRadians) - iva20 * std::sin(posbRadians))));
    const double iva26 = iva15 * haldata->bskew;
    const double iva27 = iva12 - iva26;
    const double iva28 = to_degrees(std::atan2(iva27, std::fabs(tiltZ)));
    const double ibcomp = to_degrees(posbRadians) - iva28 + iva25;

    // Sines and cosines of the joint angles and the skews
    const double sinCompensatedAngleA = std::sin(to_radians(iacomp));
    const double cosCompensatedAngleA = std::cos(to_radians(iacomp));
    const double sinCompensatedAngleB = std::sin(to_radians(ibcomp));
    const double cosCompensatedAngleB = std::cos(to_radians(ibcomp));
    const double sinAskewAngle = std::sin(askewAngle);
    const double cosAskewAngle = std::cos(askewAngle);
    const double sinBskewAngle = std::sin(bskewAngle);
    const double cosBskewAngle = std::cos(bskewAngle);

    // Head offset vector at the joint angles
    const double iva39 = haldata->berrz * sinCompensatedAngleB;
    const double iva40 = haldata->berrx * cosCompensatedAngleB;
    const double iva41 = iva39 + iva40;
    const double iva42 = iva41 * cosBskewAngle;
    const double iva43 = cosCompensatedAngleA * haldata->aerry;
    const double iva44 = cosAskewAngle * iva43;
    const double iva45 = iva44 * sinBskewAngle;
    const double iva46 = iva43 * sinAskewAngle;
    const double iva47 = iva46 * cosCompensatedAngleB;
    const double iva48 = cosBskewAngle * iva47;
    const double iva49 = sinCompensatedAngleA * haldata->aerry;
    const double iva50 = iva49 * sinCompensatedAngleB;
    const double iva51 = iva50 * cosBskewAngle;
    const double iva52 = iva41 * -sinBskewAngle;
    const double iva53 = iva44 * cosBskewAngle;
    const double iva54 = iva47 * sinBskewAngle;
    const double iva55 = iva50 * -sinBskewAngle;
    const double iva56 = haldata->berrz * cosCompensatedAngleB;
    const double iva57 = sinCompensatedAngleB * haldata->berrx;
    const double iva58 = iva46 * sinCompensatedAngleB;
    const double iva59 = iva49 * cosCompensatedAngleB;
    const double ixcomp = iva42 + iva45 - iva48 + iva51;
    const double iycomp = iva52 + iva53 + iva54 + iva55;
    const double izcomp = iva56 - iva57 + iva58 + iva59;

    // Pivot-length vector at the pose angles
    const double inversepivotlengthcompX =
        (haldata->pivot_length + w) * std::cos(posaRadians) * std::sin(posbRadians);
    const double inversepivotlengthcompY = (haldata->pivot_length + w) * std::sin(posaRadians);
    const double inversepivotlengthcompZ =
        (haldata->pivot_length + w) * std::cos(posaRadians) * std::cos(posbRadians) +
        haldata->pivot_length;

    // Squareness of the linear axes at the pose's y and z
    const double yskewxAngle = slope_angle(haldata->yskewx);
    const double hypotyskewxAngle = y / std::cos(yskewxAngle);
    const double inverseYskewcompXY = hypotyskewxAngle - y;
    const double inverseYskewcompYX = hypotyskewxAngle * std::sin(yskewxAngle);
    const double zskewxAngle = slope_angle(haldata->zskewx);
    const double hypotzskewxAngle = (z - haldata->pivot_length) / std::cos(zskewxAngle);
    const double inverseZskewcompXZ = hypotzskewxAngle - z;
    const double inverseZskewcompZX = hypotzskewxAngle * std::sin(zskewxAngle);
    const double zskewyAngle = slope_angle(haldata->zskewy);
    const double hypotzskewyAngle = (z - haldata->pivot_length) / std::cos(zskewyAngle);
    const double inverseZskewcompYZ = hypotzskewyAngle - z;
    const double inverseZskewcompZY = std::sin(zskewyAngle) * hypotzskewyAngle;
    const double yskewzAngle = slope_angle(haldata->yskewz);
    const double hypotyskewzAngle = y / std::cos(yskewzAngle);
    const double inverseYskewcompZY = hypotyskewzAngle - y;
    const double inverseYskewcompYZ = std::sin(yskewzAngle) * hypotyskewzAngle;

    // Result
    joints[0] = ixcomp + x + inversepivotlengthcompX + inverseYskewcompYX + inverseZskewcompZX;
    joints[1] = iycomp + y - inversepivotlengthcompY + inverseYskewcompXY + inverseZskewcompZY +
                inverseYskewcompZY;
    joints[2] = izcomp + z + inversepivotlengthcompZ + inverseZskewcompXZ + inverseZskewcompYZ +
                inverseYskewcompYZ;
    joints[3] = iacomp;
    joints[4] = ibcomp;
    joints[5] = c;
    joints[6] = u;
    joints[7] = v;
    joints[8] = w;
    return 0;
}

RTAPI_EXPORT KINEMATICS_TYPE kinematicsType(void)
{
    return KINEMATICS_BOTH;
}

// Allocates the block, makes its parameters and only then writes the defaults.
static int make_params(void)
{
    haldata = static_cast<haldata_t *>(hal_malloc(sizeof(haldata_t)));
    if (!haldata)
        return enomem;

#define HEADXFORM_NEW_PARAM(field, name, initial)                                             \
    if (int r = hal_param_float_new("headxform." name, HAL_RW, &haldata->field, comp_id); r < 0) \
        return r;
    HEADXFORM_PARAMS(HEADXFORM_NEW_PARAM)
#undef HEADXFORM_NEW_PARAM

#define HEADXFORM_DEFAULT(field, name, initial) haldata->field = (initial);
    HEADXFORM_PARAMS(HEADXFORM_DEFAULT)
#undef HEADXFORM_DEFAULT
    return 0;
}

RTAPI_EXPORT int init_module(void)
{
    comp_id = hal_init("headxform");
    if (comp_id < 0)
        return comp_id;

    int r = make_params();
    if (r < 0) {
        hal_exit(comp_id);
        haldata = nullptr; // its memory went with the component
        return r;
    }

    hal_ready(comp_id);
    return 0;
}

RTAPI_EXPORT void cleanup_module(void)
{
    hal_exit(comp_id);
}
