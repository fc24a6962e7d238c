// The component module frame. A component defines, before including this
// header:
//
//   COMP_NAME         the component name, as an identifier (halt_keeper)
//   COMP_DESCRIPTION  text of its component record
//   COMP_FP           1 if its function uses floating point, else 0
//   COMP_PINS(PIN)    its pins in order: PIN(name, bit|s32|float, in|out, "description")
//   COMP_VARS(VAR)    optional per-instance variables: VAR(type, name, initial value)
//   COMP_DATA         optional type of the private data block behind each record
//
// and afterwards defines its realtime function
//
//   static void _(struct __comp_state *__comp_inst, long period)
//
// The frame turns the one pin table into the instance record, the pin
// creation, the HAL names and the metadata records, so they cannot disagree.
#ifndef FRAME_COMPONENT_H
#define FRAME_COMPONENT_H

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "hal.h"
#include "module.h"
#include "rtapi.h"

#if !defined(COMP_NAME) || !defined(COMP_DESCRIPTION) || !defined(COMP_FP) || !defined(COMP_PINS)
#error "define COMP_NAME, COMP_DESCRIPTION, COMP_FP and COMP_PINS before including frame/component.h"
#endif
#ifndef COMP_VARS
#define COMP_VARS(VAR)
#endif

#define FRAME_STR_(x) #x
#define FRAME_STR(x) FRAME_STR_(x)

namespace frame {

using bit_pin = hal_bit_t *;
using s32_pin = hal_s32_t *;
using float_pin = hal_float_t *;

inline constexpr hal_pin_dir_t dir_in = HAL_IN;
inline constexpr hal_pin_dir_t dir_out = HAL_OUT;

inline constexpr int default_count = 1;
inline constexpr int max_names = 16;
inline constexpr std::size_t name_buffer = 42;

// HAL names are the declared names with underscores turned into dashes.
template <std::size_t N>
constexpr std::array<char, N> dashed(const char (&text)[N])
{
    std::array<char, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = text[i] == '_' ? '-' : text[i];
    return out;
}

inline int pin_new(hal_pin_dir_t dir, bit_pin *slot, int id, const char *fmt, const char *prefix)
{
    return hal_pin_bit_newf(dir, slot, id, fmt, prefix);
}
inline int pin_new(hal_pin_dir_t dir, s32_pin *slot, int id, const char *fmt, const char *prefix)
{
    return hal_pin_s32_newf(dir, slot, id, fmt, prefix);
}
inline int pin_new(hal_pin_dir_t dir, float_pin *slot, int id, const char *fmt, const char *prefix)
{
    return hal_pin_float_newf(dir, slot, id, fmt, prefix);
}

} // namespace frame

// Instance record: the link, one pin reference per pin, the variables, the data.
#define FRAME_PIN_FIELD(name, type, dir, desc) frame::type##_pin name;
#define FRAME_VAR_FIELD(type, name, initial) type name;
struct __comp_state {
    struct __comp_state *_next;
    COMP_PINS(FRAME_PIN_FIELD)
    COMP_VARS(FRAME_VAR_FIELD)
#ifdef COMP_DATA
    COMP_DATA *_data;
#endif
};

// Gives the realtime function each pin reference under its declared name.
#define FRAME_PIN_LOCAL(name, type, dir, desc) \
    [[maybe_unused]] frame::type##_pin const name = __comp_inst->name;
#define COMP_PIN_LOCALS COMP_PINS(FRAME_PIN_LOCAL)

// Module-wide bookkeeping, written only while loading.
static int comp_id;
static int count = 0;
static char *names[frame::max_names] = {};
static int __dummy_names;
static struct __comp_state *__comp_first_inst = nullptr;
static struct __comp_state *__comp_last_inst = nullptr;

RTAPI_EXPORT const rtapi_module_param_t rtapi_module_params[] = {
    {"count", RTAPI_PARAM_INT, &count, 1, nullptr},
    {"names", RTAPI_PARAM_CHARP_ARRAY, names, frame::max_names, &__dummy_names},
    {nullptr, RTAPI_PARAM_INT, nullptr, 0, nullptr},
};

#define FRAME_PIN_RECORD(name, type, dir, desc) \
    "orvane=pin:" #name ":" #type ":0:" #dir ":" desc ":None:None\0"
static const char __comp_modinfo[] RTAPI_MODINFO =
    "parm=count:number of " FRAME_STR(COMP_NAME) "\0"
    "parmtype=count:int\0"
    "parm=names:names of " FRAME_STR(COMP_NAME) "\0"
    "parmtype=names:array of charp\0"
    "license=GPL\0"
    "orvane=license:GPL\0"
    "orvane=funct:_:" FRAME_STR(COMP_FP) ":\0"
    COMP_PINS(FRAME_PIN_RECORD)
    "orvane=component:" FRAME_STR(COMP_NAME) ":" COMP_DESCRIPTION "\0"
    "depends=hal_lib,rtapi";

static void _(struct __comp_state *__comp_inst, long period);

static void __comp_funct(void *arg, long period)
{
    _(static_cast<struct __comp_state *>(arg), period);
}

static std::size_t __comp_get_data_size(void)
{
#ifdef COMP_DATA
    static_assert(alignof(COMP_DATA) <= alignof(struct __comp_state),
                  "the data block lies directly behind the record");
    return sizeof(COMP_DATA);
#else
    return 0;
#endif
}

#define FRAME_CREATE_PIN(name, type, dir, desc)                                           \
    {                                                                                     \
        static constexpr auto format = frame::dashed("%s." #name);                        \
        int r = frame::pin_new(frame::dir_##dir, &inst->name, comp_id, format.data(), prefix); \
        if (r != 0)                                                                       \
            return r;                                                                     \
    }
#define FRAME_INIT_VAR(type, name, initial) inst->name = (initial);

// Creates one instance named prefix. (`export` itself is a C++ keyword.)
static int export_(const char *prefix)
{
    std::size_t size = sizeof(struct __comp_state) + __comp_get_data_size();
    void *memory = hal_malloc(static_cast<long>(size));
    if (!memory)
        return -ENOMEM;
    std::memset(memory, 0, size);
    auto *inst = new (memory) __comp_state();
#ifdef COMP_DATA
    inst->_data = new (inst + 1) COMP_DATA();
#endif
    COMP_PINS(FRAME_CREATE_PIN)
    COMP_VARS(FRAME_INIT_VAR)

    char buf[frame::name_buffer];
    rtapi_snprintf(buf, sizeof buf, "%s", prefix);
    int r = hal_export_funct(buf, __comp_funct, inst, COMP_FP, 0, comp_id);
    if (r != 0)
        return r;

    if (__comp_last_inst)
        __comp_last_inst->_next = inst;
    __comp_last_inst = inst;
    if (!__comp_first_inst)
        __comp_first_inst = inst;
    return 0;
}

RTAPI_EXPORT int init_module(void)
{
    static constexpr auto instance_format = frame::dashed(FRAME_STR(COMP_NAME) ".%d");

    // Refused before anything is made: a negative count would make no
    // instance, and an empty entry would silently drop the names after it.
    if (count < 0) {
        rtapi_print_msg(RTAPI_MSG_ERR, "count=%d: the number of instances cannot be negative\n", count);
        return -EINVAL;
    }
    for (int i = 1; i < frame::max_names; i++) {
        if (names[i] && names[i][0] && !(names[i - 1] && names[i - 1][0])) {
            rtapi_print_msg(RTAPI_MSG_ERR, "names=: entry %d is empty, before '%s'\n", i, names[i]);
            return -EINVAL;
        }
    }

    comp_id = hal_init(FRAME_STR(COMP_NAME));
    if (comp_id < 0)
        return comp_id;

    bool have_names = names[0] && names[0][0];
    if (count && have_names) {
        rtapi_print_msg(RTAPI_MSG_ERR, "count= and names= are mutually exclusive\n");
        hal_exit(comp_id);
        return -EINVAL;
    }
    if (!count && !have_names)
        count = frame::default_count;

    if (count) {
        for (int i = 0; i < count; i++) {
            char buf[frame::name_buffer];
            rtapi_snprintf(buf, sizeof buf, instance_format.data(), i);
            int r = export_(buf);
            if (r != 0) {
                hal_exit(comp_id);
                return r;
            }
        }
    } else {
        for (int i = 0; i < frame::max_names && names[i] && names[i][0]; i++) {
            int r = export_(names[i]);
            if (r != 0) {
                hal_exit(comp_id);
                return r;
            }
        }
    }

    hal_ready(comp_id);
    return 0;
}

RTAPI_EXPORT void cleanup_module(void)
{
    hal_exit(comp_id);
}

#endif
