// A component made by the test itself: each call counts its period in an
// s32 output pin and notes who ran in a shared call log.
#ifndef TESTS_HOST_COUNTER_H
#define TESTS_HOST_COUNTER_H

#include <atomic>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include "hal.h"
#include "rtapi.h"

struct Counter {
    hal_s32_t *count = nullptr;
    hal_float_t *in = nullptr;   // read each period, copied to seen
    hal_float_t *seen = nullptr;
    hal_bit_t *say = nullptr;    // while true, each period prints that many messages
    hal_bit_t *burst = nullptr;  // as say, for one period: the component clears it
    hal_s32_t *messages = nullptr;
    char tag = '?';
    static inline std::string order; // tags in call order; stepped runs only
    static inline std::atomic<bool> log_order{false};

    static void run(void *arg, long)
    {
        auto *c = static_cast<Counter *>(arg);
        *c->count = *c->count + 1;
        *c->seen = *c->in;
        if (log_order.load(std::memory_order_relaxed))
            order += c->tag;
        if (*c->say || *c->burst)
            for (int i = 0; i < *c->messages; ++i)
                rtapi_print_msg(RTAPI_MSG_ERR, "%s %d", "note", i);
        *c->burst = false;
    }

    // Makes component NAME with pins NAME.count, NAME.in, NAME.seen, NAME.say,
    // NAME.burst, NAME.messages and function NAME; returns its id.
    static int make(const std::string &name, char tag)
    {
        int id = hal_init(name.c_str());
        void *mem = hal_malloc(sizeof(Counter));
        if (id < 0 || !mem)
            return -1;
        auto *c = new (mem) Counter;
        c->tag = tag;
        const char *n = name.c_str();
        if (hal_pin_s32_newf(HAL_OUT, &c->count, id, "%s.count", n) || hal_pin_float_newf(HAL_IN, &c->in, id, "%s.in", n) ||
            hal_pin_float_newf(HAL_OUT, &c->seen, id, "%s.seen", n) || hal_pin_bit_newf(HAL_IN, &c->say, id, "%s.say", n) ||
            hal_pin_s32_newf(HAL_IN, &c->messages, id, "%s.messages", n) ||
            hal_pin_bit_newf(HAL_IN, &c->burst, id, "%s.burst", n) ||
            hal_export_funct(n, run, c, 1, 0, id) || hal_ready(id))
            return -1;
        return id;
    }
};

#endif
