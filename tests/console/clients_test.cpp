// Clients side by side: the script on halsim's input and console clients,
// each with an interpreter of its own, none waiting for another.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "console_client.h"

using namespace console_test;

namespace {

using Clock = std::chrono::steady_clock;
// Generous: an idle console answers in well under a millisecond (the
// figure is in the console benchmark), and the waits an answer must not
// queue behind last 100 s or more; a busy machine under a sanitizer still
// answers far within this.
constexpr auto answer_bound = std::chrono::seconds(20);

const std::vector<std::string> machine = {
    "-e", "load halt_keeper",
    "-e", "newthread servo 1000000 nofp",
    "-e", "addf halt-keeper.0 servo",
    "-e", "net estop-reset halt-keeper.0.reset",
};

class Clients : public ::testing::Test {
protected:
    Halsim halsim{machine};
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";

    Reply post(const std::string &target, const json &body) { return http(halsim.port, "POST", target, body.dump(), auth); }
    json command(const std::string &line, int client = 0)
    {
        json body{{"line", line}};
        if (client)
            body["client"] = client;
        return post("/api/command", body).j();
    }
    json overview() { return http(halsim.port, "GET", "/api/overview", "", auth).j(); }

    // Until the script has come to the line that blocks: its periods run.
    bool script_waits(const std::function<bool(const json &)> &seen)
    {
        return eventually([&] { return seen(overview()); });
    }

    template <class F> auto timed(const char *what, F f)
    {
        auto start = Clock::now();
        auto r = f();
        EXPECT_LT(Clock::now() - start, answer_bound) << what;
        return r;
    }
};

TEST_F(Clients, RealtimeTheConsoleSetsRunsAndReadsWhileTheScriptWaits)
{
    halsim.line("start");
    halsim.line("wait estop-reset TRUE 100000");
    ASSERT_TRUE(script_waits([](const json &o) { return o["running"] == true; }));

    Reply set = timed("set", [&] { return post("/api/set", {{"name", "halt-keeper.0.ok-in"}, {"value", true}}); });
    EXPECT_EQ(set.status, 200) << set.body;
    json show = timed("show thread", [&] { return command("show thread"); });
    EXPECT_EQ(show["ok"], true) << show;
    EXPECT_NE(show["output"].get<std::string>().find("servo"), std::string::npos) << show;
    EXPECT_EQ(show["client"], "console");
    json got = timed("get", [&] { return command("getp halt-keeper.0.ok-in"); });
    EXPECT_EQ(got["output"], "TRUE\n") << got;
    // Conflicts are refused at once, with what holds the machine.
    json step = timed("step", [&] { return command("step"); });
    EXPECT_EQ(step["ok"], false);
    EXPECT_NE(step["error"].get<std::string>().find("refused while threads run"), std::string::npos) << step;

    // What the console sets, the script sees: its wait ends.
    post("/api/set", {{"name", "estop-reset"}, {"value", true}});
    halsim.line("stop");
    EXPECT_TRUE(script_waits([](const json &o) { return o["running"] == false; }));
}

TEST_F(Clients, RealtimeASecondStepperIsRefusedNamingTheFirst)
{
    // The script steps (a stepped wait that does not end by itself); a
    // console client that steps or starts is refused, not queued.
    halsim.line("wait estop-reset TRUE 1000000000");
    ASSERT_TRUE(script_waits([](const json &o) { return o["threads"][0]["periods"] > 0; }));
    for (const char *line : {"step 5", "wait estop-reset TRUE 10", "start"}) {
        json r = timed(line, [&] { return command(line); });
        EXPECT_EQ(r["ok"], false) << line;
        EXPECT_NE(r["error"].get<std::string>().find("the machine is being stepped by wait at stdin:1"),
                  std::string::npos)
            << line << ": " << r;
    }
    EXPECT_EQ(overview()["running"], false);
    // Reading and writing still work meanwhile; the set ends the script's wait.
    EXPECT_EQ(timed("set", [&] { return post("/api/set", {{"name", "estop-reset"}, {"value", true}}); }).status, 200);
    halsim.line("echo done");
    json step;
    EXPECT_TRUE(eventually([&] { return (step = command("step 5"))["ok"] == true; })) << step;
}

TEST_F(Clients, RealtimeEachPageHasItsInterpreterAndALineItGaveUpOnNeverRunsLater)
{
    Socket a(halsim.port, halsim.token), b(halsim.port, halsim.token);
    ASSERT_TRUE(a.open() && b.open());
    auto hello_a = a.wait_type("hello"), hello_b = b.wait_type("hello");
    ASSERT_TRUE(hello_a && hello_b);
    const int ida = (*hello_a)["client"], idb = (*hello_b)["client"];
    EXPECT_NE(ida, idb);
    EXPECT_EQ((*hello_a)["name"], "console " + std::to_string(ida));

    // A's line takes time (a stepped wait, which B sees holding the machine);
    // A's next line is refused at once, B's runs now.
    const std::string waiting = "wait estop-reset TRUE 1000000000";
    auto slow = std::async(std::launch::async, [&] { return command(waiting, ida); });
    // Watched, not probed with a step of B's own, which A's wait could meet and be refused by.
    ASSERT_TRUE(script_waits([](const json &o) { return o["threads"][0]["periods"] > 0; }));
    json held = timed("step", [&] { return command("step", idb); });
    EXPECT_EQ(held["ok"], false) << held;
    json again = timed("again", [&] { return command("setp halt-keeper.0.ok-in TRUE", ida); });
    EXPECT_EQ(again["ok"], false);
    EXPECT_NE(again["error"].get<std::string>().find("still running '" + waiting + "'"), std::string::npos) << again;
    json other = timed("other", [&] { return command("echo from b", idb); });
    EXPECT_EQ(other["output"], "from b\n");
    EXPECT_EQ(other["client"], "console " + std::to_string(idb));
    post("/api/set", {{"name", "estop-reset"}, {"value", true}});
    EXPECT_EQ(slow.get()["ok"], true);
    // The refused write never happened, not even once the slow line ended.
    EXPECT_EQ(command("getp halt-keeper.0.ok-in", ida)["output"], "FALSE\n");

    // Each client counts its own lines, and every page sees every client's lines.
    json bad = command("getp nosuch", idb);
    EXPECT_NE(bad["error"].get<std::string>().find("console " + std::to_string(idb) + ":"), std::string::npos) << bad;
    EXPECT_EQ(command("getp nosuch", ida)["error"].get<std::string>().find("console " + std::to_string(ida) + ":3: getp:"),
              0u);
    auto seen = a.wait_for([&](const json &j) { return j["type"] == "command" && j["line"] == "getp nosuch"; });
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["client"], "console " + std::to_string(idb));
    EXPECT_EQ(command("echo x", 999)["ok"], false);
}

TEST(ClientsMessages, RealtimeOperatorMessagesReachEveryPageAndTheScript)
{
    Halsim halsim({"-e", "load faultpopup", "-e", "newthread servo 1000000", "-e", "addf faultpopup.0 servo"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    Socket a(halsim.port, halsim.token), b(halsim.port, halsim.token);
    ASSERT_TRUE(a.open() && b.open());
    auto ha = a.wait_type("hello"), hb = b.wait_type("hello");
    ASSERT_TRUE(ha && hb);
    const int ida = (*ha)["client"], idb = (*hb)["client"];
    // The script makes the message; both pages show it.
    halsim.line("setp faultpopup.0.in TRUE");
    halsim.line("step 2");
    auto fault = [](const json &j) {
        return j["type"] == "message" && j["text"].get<std::string>().find("Spindle drive fault") != std::string::npos;
    };
    EXPECT_TRUE(a.wait_for(fault));
    EXPECT_TRUE(b.wait_for(fault));
    // Each client counts the messages since its own previous expect-messages.
    auto command = [&](const std::string &line, int client) {
        return http(halsim.port, "POST", "/api/command", json{{"line", line}, {"client", client}}.dump(), auth).j();
    };
    for (int client : {ida, idb}) {
        json r = command("expect-messages 1", client);
        EXPECT_EQ(r["ok"], true) << r;
        EXPECT_EQ(r["errors"], "") << r;
        r = command("expect-messages 0", client);
        EXPECT_EQ(r["errors"], "") << r;
    }
}

} // namespace
