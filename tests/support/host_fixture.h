// A fresh host per test, with the build's plug-ins on its module path and
// operator messages collected instead of printed.
#ifndef TESTS_HOST_FIXTURE_H
#define TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "halhost/host.h"

class HostTest : public ::testing::Test {
protected:
    halhost::Host &host = halhost::Host::get();
    std::vector<std::string> messages;

    void SetUp() override
    {
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR});
        host.set_message_sink([this](std::string_view m) { messages.push_back(host.message_line(m)); });
    }

    void TearDown() override
    {
        host.reset();
        host.set_message_sink(nullptr);
    }

    void load(const std::string &module, const std::vector<std::string> &params = {})
    {
        host.load(module, params);
    }

    // A thread "test" (1 ms, floating point) holding the given functions in order.
    void thread(const std::vector<std::string> &functs, long period_ns = 1000000)
    {
        host.newthread("test", period_ns, true);
        for (const auto &f : functs)
            host.addf(f, "test");
    }

    void step(long n = 1) { host.step(n); }

    bool bit(const std::string &name) const { return host.get(name).b; }
    std::int32_t s32(const std::string &name) const { return host.get(name).s; }
    double real(const std::string &name) const { return host.get(name).f; }

    // Writes a pin or parameter in its own type: set("x.spincmd", 400.9), set("x.ls31", true).
    template <class T> void set(const std::string &name, T v)
    {
        using halhost::Type;
        using halhost::Value;
        switch (host.type_of(name)) {
        case Type::Bit: host.setp(name, Value::bit(static_cast<bool>(v))); break;
        case Type::S32: host.setp(name, Value::s32(static_cast<std::int32_t>(v))); break;
        case Type::Float: host.setp(name, Value::real(static_cast<double>(v))); break;
        }
    }
};

#endif
