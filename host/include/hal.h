// HAL services that component and kinematics modules call. The host
// (libhalhost) implements them; modules resolve them by name at load.
#ifndef HOST_HAL_H
#define HOST_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// volatile makes the compiler perform each access, but gives neither atomicity nor ordering
// between threads.
typedef volatile bool hal_bit_t;
typedef volatile int32_t hal_s32_t;
typedef double real_t;
typedef volatile real_t hal_float_t;

typedef enum {
    HAL_DIR_UNSPECIFIED = -1,
    HAL_IN = 16,
    // 16 | 32 = 48, so a mask test for either direction also matches HAL_IO. HAL_DIR_UNSPECIFIED,
    // being -1, has every bit set and must be compared whole.
    HAL_OUT = 32,
    HAL_IO = (HAL_IN | HAL_OUT),
} hal_pin_dir_t;

typedef enum {
    HAL_RO = 64,
    // 192 is 128 + 64 and so contains the HAL_RO bit; compare for equality to tell the two apart.
    HAL_RW = 192,
} hal_param_dir_t;

typedef void (*hal_funct_t)(void *arg, long period);

int hal_init(const char *name);
void *hal_malloc(long size);

// Takes the address of the caller's pointer, so the call can set where it points;
// hal_param_float_new takes the address of the value itself. The attribute has the compiler check
// the arguments against fmt.
int hal_pin_bit_newf(hal_pin_dir_t dir, hal_bit_t **data_ptr_addr, int comp_id,
                     const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int hal_pin_s32_newf(hal_pin_dir_t dir, hal_s32_t **data_ptr_addr, int comp_id,
                     const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int hal_pin_float_newf(hal_pin_dir_t dir, hal_float_t **data_ptr_addr, int comp_id,
                       const char *fmt, ...) __attribute__((format(printf, 4, 5)));

int hal_param_float_new(const char *name, hal_param_dir_t dir, hal_float_t *data_addr,
                        int comp_id);

int hal_export_funct(const char *name, hal_funct_t funct, void *arg, int uses_fp,
                     int reentrant, int comp_id);

int hal_ready(int comp_id);
int hal_exit(int comp_id);

#ifdef __cplusplus
}
#endif

#endif
