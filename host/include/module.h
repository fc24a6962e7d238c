// What a plug-in shows the host, in the manner of a kernel module: the load
// and unload entry points, its metadata records and its module parameters.
#ifndef HOST_MODULE_H
#define HOST_MODULE_H

#ifdef __cplusplus
#define RTAPI_EXTERN_C extern "C"
#else
#define RTAPI_EXTERN_C
#endif

// Symbols the host resolves; everything else in a plug-in stays private.
#define RTAPI_EXPORT RTAPI_EXTERN_C __attribute__((visibility("default")))

// Metadata records live in this ELF section as NUL-terminated texts, so the
// host can list them from the file without loading it.
#define RTAPI_MODINFO_SECTION ".modinfo"
#define RTAPI_MODINFO __attribute__((section(RTAPI_MODINFO_SECTION), used, aligned(1)))

typedef enum {
    RTAPI_PARAM_INT = 1,         // int
    RTAPI_PARAM_CHARP_ARRAY = 2, // char *[capacity]
} rtapi_param_kind_t;

typedef struct {
    const char *name;        // NULL ends the table
    rtapi_param_kind_t kind;
    void *value;             // int * or char **
    int capacity;            // entries of an array; 1 for an int
    int *given;              // receives the number of array entries given; may be NULL
} rtapi_module_param_t;

// Optional table of module parameters, ended by an entry with a NULL name.
#define RTAPI_MODULE_PARAMS_SYMBOL "rtapi_module_params"
#define RTAPI_INIT_SYMBOL "init_module"
#define RTAPI_CLEANUP_SYMBOL "cleanup_module"

#endif
