// The motion controller's side of the kinematics interface: the pose record,
// the kinematics types and the three entry points a kinematics module exports.
// Angles cross this interface in degrees.
#ifndef HOST_KINEMATICS_H
#define HOST_KINEMATICS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    double x, y, z;
} PmCartesian;

typedef struct {
    PmCartesian tran;
    double a, b, c, u, v, w;
} OrvPose;

typedef enum {
    KINEMATICS_IDENTITY = 1,
    KINEMATICS_FORWARD_ONLY = 2,
    KINEMATICS_INVERSE_ONLY = 3,
    KINEMATICS_BOTH = 4,
} KINEMATICS_TYPE;

typedef uint32_t KINEMATICS_FORWARD_FLAGS;
typedef uint32_t KINEMATICS_INVERSE_FLAGS;

// Number of joints the motion controller passes.
#define KINEMATICS_JOINTS 9

// Joints to pose. pos is read on entry (the caller keeps it from the previous
// call) and then overwritten in full.
int kinematicsForward(const double *joints, OrvPose *pos, const KINEMATICS_FORWARD_FLAGS *fflags,
                      KINEMATICS_INVERSE_FLAGS *iflags);
// Pose to joints; all joints are written.
int kinematicsInverse(const OrvPose *pos, double *joints, const KINEMATICS_INVERSE_FLAGS *iflags,
                      KINEMATICS_FORWARD_FLAGS *fflags);
KINEMATICS_TYPE kinematicsType(void);

// The entry points as the host finds them in a loaded module.
typedef int (*kinematics_forward_fn)(const double *, OrvPose *, const KINEMATICS_FORWARD_FLAGS *,
                                     KINEMATICS_INVERSE_FLAGS *);
typedef int (*kinematics_inverse_fn)(const OrvPose *, double *, const KINEMATICS_INVERSE_FLAGS *,
                                     KINEMATICS_FORWARD_FLAGS *);
typedef KINEMATICS_TYPE (*kinematics_type_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
