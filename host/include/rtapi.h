// RTAPI services: operator messages and bounded formatting.
#ifndef HOST_RTAPI_H
#define HOST_RTAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RTAPI_MSG_NONE = 0,
    RTAPI_MSG_ERR = 1,
    RTAPI_MSG_WARN = 2,
    RTAPI_MSG_INFO = 3,
    RTAPI_MSG_DBG = 4,
    RTAPI_MSG_ALL = 5,
} msg_level_t;

// The attribute makes the compiler check the arguments against fmt as for printf; the count starts
// at 1, so 2 is fmt and 3 its first argument.
void rtapi_print_msg(msg_level_t level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

int rtapi_snprintf(char *buf, unsigned long size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
