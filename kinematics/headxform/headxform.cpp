// Kinematics of a machine with three linear axes and a B-over-A head (B about
// Y carrying A about X). Both directions compensate the pivot length (extended
// by the W joint), the offset errors and angular skews of the rotary axes and
// the squareness errors of the Y and Z axes. The correction terms are set as
// HAL parameters and may change at any time, so every call reads the block.
//
// The rotation chain: the tool points along Rz(-beta) Ry(J4) Rz(alpha) Rx(J3)
// (0, 0, 1), J3 and J4 being the A and B joint angles, alpha and beta the
// angles of the slopes askew and bskew (the skews of the A and B axes). The
// ideal head without skews points along Ry(b) Rx(a) (0, 0, 1), that is
// (cos a sin b, -sin a, cos a cos b), the pose angles a and b. The error
// model adds to the tool's point the head offset vector (the axes' offset
// errors turned by the same chain), the pivot-length vector along the tool,
// and the squareness terms of the Y and Z slides.
#include <cerrno>
#include <cmath>
#include <cstring>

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

double to_radians(double v) { return pi * v / 180.0; }
double to_degrees(double v) { return v * 180.0 / pi; }
double slope_angle(double slope) { return std::atan2(slope, 1.0); }

// The block as one call sees it: read once on entry, so that a change
// half-way through a call cannot mix two blocks.
struct Params {
#define HEADXFORM_FIELD(field, name, initial) double field;
    HEADXFORM_PARAMS(HEADXFORM_FIELD)
#undef HEADXFORM_FIELD
};

Params read_params()
{
    Params p;
#define HEADXFORM_READ(field, name, initial) p.field = haldata->field;
    HEADXFORM_PARAMS(HEADXFORM_READ)
#undef HEADXFORM_READ
    return p;
}

// Everything that depends on the parameters alone: the skew angles' sines
// and cosines. Each pair is worked out again only when its own parameter
// changed (compared bit for bit, so that NaN and -0 count as values too);
// the transforms are called from one context at a time, the motion
// controller's, as everything of this module is.
struct Terms {
    Params params;
    bool valid;
    // Rotary axes: alpha = askewAngle, beta = bskewAngle.
    double sinAskew, cosAskew, sinAskewMagnitude;
    double sinBskewNeg, cosBskewNeg, sinBskew, cosBskew;
    // Linear axes.
    double sinYskewx, cosYskewx, sinYskewz, cosYskewz;
    double sinZskewx, cosZskewx, sinZskewy, cosZskewy;
};

Terms terms_cache;

struct SinCos {
    double sin, cos;
};

// The sine and cosine of a slope's angle, atan(slope), without a
// transcendental call: slope / sqrt(1 + slope^2) and 1 / sqrt(1 + slope^2).
// Slopes too steep for the square (or not numbers) take the angle itself.
SinCos of_slope(double slope)
{
    if (!(std::fabs(slope) < 1e150)) {
        const double angle = slope_angle(slope);
        return {std::sin(angle), std::cos(angle)};
    }
    const double r = 1.0 / std::sqrt(1.0 + slope * slope);
    return {slope * r, r};
}

// The sine and cosine of atan2(y, x) without calling either: y / r and x / r.
SinCos of_angle(double y, double x)
{
    const double r = std::sqrt(y * y + x * x);
    if (r == 0)
        return {y, 1.0}; // atan2 of two zeros is a zero of y's sign
    return {y / r, x / r};
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const Terms &terms(const Params &p)
{
    Terms &t = terms_cache;
    const bool all = !t.valid;
    if (all || !same(t.params.askew, p.askew)) {
        const SinCos a = of_slope(p.askew);
        t.sinAskew = a.sin;
        t.cosAskew = a.cos;
        t.sinAskewMagnitude = std::fabs(a.sin);
    }
    if (all || !same(t.params.bskew, p.bskew)) {
        // The angle of -bskew is the negated angle: its sine negated, its cosine the same.
        const SinCos b = of_slope(p.bskew);
        t.sinBskew = b.sin;
        t.cosBskew = b.cos;
        t.sinBskewNeg = -b.sin;
        t.cosBskewNeg = b.cos;
    }
    auto linear = [all](double was, double now, double &sin, double &cos) {
        if (all || !same(was, now)) {
            const SinCos k = of_slope(now);
            sin = k.sin;
            cos = k.cos;
        }
    };
    linear(t.params.yskewx, p.yskewx, t.sinYskewx, t.cosYskewx);
    linear(t.params.yskewz, p.yskewz, t.sinYskewz, t.cosYskewz);
    linear(t.params.zskewx, p.zskewx, t.sinZskewx, t.cosZskewx);
    linear(t.params.zskewy, p.zskewy, t.sinZskewy, t.cosZskewy);
    t.params = p;
    t.valid = true;
    return t;
}

struct Vector {
    double x, y, z;
};

// The head offset vector at joint angles J3 (A) and J4 (B): the B axis'
// offset (berrx, 0, berrz) plus the A axis' offset (0, aerry, 0) turned by
// the A joint and the A-axis skew, Rz(alpha) Rx(J3), all of it then turned by
// the B joint and the B-axis skew, Rz(-beta) Ry(J4). Forward subtracts it,
// inverse adds it. The numbered names are the steps of that product.
Vector head_offset(const Params &p, const Terms &t, double sinJ3, double cosJ3, double sinJ4, double cosJ4)
{
    const double va39 = p.berrz * sinJ4;
    const double va40 = p.berrx * cosJ4;
    const double va41 = va39 + va40;          // x of Ry(J4) (berrx, 0, berrz)
    const double va42 = t.cosBskew * va41;
    const double va43 = p.aerry * cosJ3;      // y of Rx(J3) (0, aerry, 0)
    const double va44 = t.cosAskew * va43;
    const double va45 = va44 * t.sinBskew;
    const double va46 = va43 * t.sinAskew;    // -x of Rz(alpha) Rx(J3) (0, aerry, 0)
    const double va47 = va46 * cosJ4;
    const double va48 = t.cosBskew * va47;
    const double va49 = sinJ3 * p.aerry;      // z of Rx(J3) (0, aerry, 0)
    const double va50 = va49 * sinJ4;
    const double va51 = va50 * t.cosBskew;
    const double va52 = va41 * -t.sinBskew;
    const double va53 = va44 * t.cosBskew;
    const double va54 = va47 * t.sinBskew;
    const double va55 = va50 * -t.sinBskew;
    const double va56 = p.berrz * cosJ4;
    const double va57 = sinJ4 * p.berrx;
    const double va58 = va46 * sinJ4;
    const double va59 = va49 * cosJ4;
    return {va42 + va45 - va48 + va51, va52 + va53 + va54 + va55, va56 - va57 + va58 + va59};
}

// The pivot-length vector: (pivot_length + W) times the tool direction
// (cos a sin b, -sin a, cos a cos b) of the pose angles, y with its sign
// turned, z with pivot_length added (the squareness terms take it back).
Vector pivot_length(const Params &p, double w, double sinA, double cosA, double sinB, double cosB)
{
    return {(p.pivot_length + w) * cosA * sinB, (p.pivot_length + w) * sinA,
            (p.pivot_length + w) * cosA * cosB + p.pivot_length};
}

// The squareness errors of the linear axes: the Y slide leaning toward X
// (yskewx) and Z (yskewz), the Z slide toward X (zskewx) and Y (zskewy),
// each a slope. Each slope gives two terms: the travel that lands across, on
// the other axis (YskewcompYX = y × yskewx), and the lengthening along its
// own (YskewcompXY = y × (sqrt(1 + yskewx²) - 1)). Z travel counts from the
// pivot, and the Z terms subtract the whole z: the pivot_length that the
// pivot-length vector adds makes that up.
struct Squareness {
    double YskewcompXY, YskewcompYX, ZskewcompXZ, ZskewcompZX;
    double ZskewcompYZ, ZskewcompZY, YskewcompZY, YskewcompYZ;
};

Squareness squareness(const Params &p, const Terms &t, double y, double z)
{
    Squareness s;
    const double hypotyskewxAngle = y / t.cosYskewx;
    s.YskewcompXY = hypotyskewxAngle - y;
    s.YskewcompYX = hypotyskewxAngle * t.sinYskewx;
    const double hypotzskewxAngle = (z - p.pivot_length) / t.cosZskewx;
    s.ZskewcompXZ = hypotzskewxAngle - z;
    s.ZskewcompZX = hypotzskewxAngle * t.sinZskewx;
    const double hypotzskewyAngle = (z - p.pivot_length) / t.cosZskewy;
    s.ZskewcompYZ = hypotzskewyAngle - z;
    s.ZskewcompZY = hypotzskewyAngle * t.sinZskewy;
    const double hypotyskewzAngle = y / t.cosYskewz;
    s.YskewcompZY = hypotyskewzAngle - y;
    s.YskewcompYZ = hypotyskewzAngle * t.sinYskewz;
    return s;
}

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
    const Params p = read_params();
    const Terms &t = terms(p);

    const double joint3radians = to_radians(joints[3]);
    const double joint4radians = to_radians(joints[4]);
    const double sinJoint3 = std::sin(joint3radians);
    const double cosJoint3 = std::cos(joint3radians);
    const double sinJoint4 = std::sin(joint4radians);
    const double cosJoint4 = std::cos(joint4radians);

    // Pose angles: the ideal head's angles that point the tool as the skewed
    // head does, the tool direction being Rz(-beta) Ry(J4) Rz(alpha) Rx(J3) (0, 0, 1).
    const double fva11 = t.sinAskew * sinJoint3;
    const double fva12 = sinJoint3 * t.cosAskew;
    const double fva14 = fva11 / cosJoint4;
    const double fva15 = sinJoint4 * fva14;
    const double fva16 = fva15 - cosJoint3;
    const double fva17 = fva16 * cosJoint4; // -z of the tool direction
    const double fva18 = sinJoint4 * fva16;
    const double fva19 = p.bskew * fva12;
    const double fva20 = fva18 + fva19 - fva14;
    const double fva22 = fva20 * t.cosBskewNeg; // -x of the tool direction
    const double fbcomp = to_degrees(std::atan2(-fva22, -fva17));
    const double fva25 = fva12 / t.cosBskewNeg;
    const double fva26 = fva22 * p.bskew;
    const double fva27 = fva25 - fva26; // sin a
    // cos a comes from the tool direction's other two components, since
    // sqrt(1 - fva27²) loses every digit as |a| nears 90°.
    const double headX = t.sinAskew * sinJoint3 * cosJoint4 + cosJoint3 * sinJoint4;
    const double headY = -t.cosAskew * sinJoint3;
    const double toolX = headX * t.cosBskew + headY * t.sinBskew;
    const double toolZ = cosJoint3 * cosJoint4 - t.sinAskew * sinJoint3 * sinJoint4;
    const double facomp = to_degrees(std::atan2(fva27, std::sqrt(toolX * toolX + toolZ * toolZ)));

    const Vector offset = head_offset(p, t, sinJoint3, cosJoint3, sinJoint4, cosJoint4);
    const double entryAradians = to_radians(entryA);
    const double entryBradians = to_radians(entryB);
    const Vector pivot = pivot_length(p, joints[8], std::sin(entryAradians), std::cos(entryAradians),
                                      std::sin(entryBradians), std::cos(entryBradians));
    const Squareness sq = squareness(p, t, entryY, entryZ);

    pos->tran.x = joints[0] - offset.x - pivot.x - sq.YskewcompYX - sq.ZskewcompZX;
    pos->tran.y = joints[1] - offset.y + pivot.y - sq.YskewcompXY - sq.ZskewcompZY - sq.YskewcompZY;
    pos->tran.z = joints[2] - offset.z - pivot.z - sq.ZskewcompXZ - sq.ZskewcompYZ - sq.YskewcompYZ;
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
    const Params p = read_params();
    const Terms &t = terms(p);

    const double posaRadians = to_radians(a);
    const double posbRadians = to_radians(b);
    const double sinPosA = std::sin(posaRadians);
    const double cosPosA = std::cos(posaRadians);
    const double sinPosB = std::sin(posbRadians);
    const double cosPosB = std::cos(posbRadians);

    // Joint angles of the skewed head that point the tool along the pose's
    // direction: the forward's rotation chain solved for J3, then for J4.
    const double iva11 = -sinPosB * cosPosA; // sin is odd to the bit
    const double iva12 = iva11 / t.cosBskewNeg;
    const double iva13 = t.sinBskewNeg * iva12;
    const double iva14 = sinPosA - iva13;
    const double iva15 = t.cosBskewNeg * iva14;
    const double iva16 = iva15 / t.cosAskew;
    // iva15 is the Y component of the tool direction turned back by the
    // B-axis skew, iva16 the sine of the A joint angle. Their cosines come
    // from the components across Y, not as sqrt(1 - s²): that form loses
    // every digit as |a| nears 90° (NaN at 89.999999°). Where no A angle
    // reaches the direction, iva18 is still not a number.
    const double tiltX = cosPosA * sinPosB * t.cosBskew + sinPosA * t.sinBskew;
    const double tiltZ = cosPosA * cosPosB;
    const double iva24 = std::sqrt(tiltX * tiltX + tiltZ * tiltZ);
    const double iva18 =
        std::sqrt((iva24 - t.sinAskewMagnitude) * (iva24 + t.sinAskewMagnitude)) / t.cosAskew;
    const double iva17 = std::atan2(iva16, iva18);
    const double iacomp = to_degrees(iva17);
    const double iva19 = iva18 * sinPosB;
    const double iva20 = iva16 * t.sinAskew;
    const double iva21 = iva20 * cosPosB;
    const double iva22 = -iva19 - iva21;
    // The arcsines of iva22 / iva24 and iva27 / iva24, each as the angle of
    // its sine and its cosine across the same plane.
    const double across25 = std::fabs(iva18 * cosPosB - iva20 * sinPosB);
    const double iva26 = iva15 * p.bskew;
    const double iva27 = iva12 - iva26;
    // B is b turned by iva25 - iva28, both of them within a right angle of
    // zero: the turn is taken as one angle, from its sine and cosine by the
    // difference of angles.
    const SinCos a25 = of_angle(iva22, across25);
    const SinCos a28 = of_angle(iva27, std::fabs(tiltZ));
    const double sinTurn = a25.sin * a28.cos - a25.cos * a28.sin;
    const double cosTurn = a25.cos * a28.cos + a25.sin * a28.sin;
    const double ibcomp = to_degrees(posbRadians) + to_degrees(std::atan2(sinTurn, cosTurn));

    // The joint angles' sines and cosines for the head offset, from the
    // sides of the angles above and b's own, by the sum of angles: no
    // transcendental call.
    const SinCos ja = of_angle(iva16, iva18);
    const Vector offset = head_offset(p, t, ja.sin, ja.cos, sinPosB * cosTurn + cosPosB * sinTurn,
                                      cosPosB * cosTurn - sinPosB * sinTurn);
    const Vector pivot = pivot_length(p, w, sinPosA, cosPosA, sinPosB, cosPosB);
    const Squareness sq = squareness(p, t, y, z);

    joints[0] = offset.x + x + pivot.x + sq.YskewcompYX + sq.ZskewcompZX;
    joints[1] = offset.y + y - pivot.y + sq.YskewcompXY + sq.ZskewcompZY + sq.YskewcompZY;
    joints[2] = offset.z + z + pivot.z + sq.ZskewcompXZ + sq.ZskewcompYZ + sq.YskewcompYZ;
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
        return -ENOMEM;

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
