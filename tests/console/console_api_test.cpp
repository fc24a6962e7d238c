// The console's public API, against a real halsim serving on a free
// loopback port.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "console_client.h"

using namespace console_test;

namespace {

// Sends requests over HTTP and a WebSocket and checks the JSON that comes back, often confirming
// an effect by a second route, such as getp after a set or the overview after a step. The fixture
// gives each test its own halsim started with these arguments, and its helpers add the access
// token; tests about tokens or malformed requests call http directly. Socket tests wait for the
// answer to a subscription or a scope request before they change a value, so that the change falls
// after it took effect. The tests at the end start halsim with arguments of their own.
const std::vector<std::string> machine = {
    "-e", "load halt_keeper",
    "-e", "load swingatc",
    "-e", "newthread servo 1000000 nofp",
    "-e", "addf halt-keeper.0 servo",
    "-e", "net estop-reset halt-keeper.0.reset",
    "-e", "net machine-ok halt-keeper.0.ok-out",
};

// The order of the members matters: auth is built from the token of halsim, so halsim must be
// declared, and thereby started, first.
class ConsoleApi : public ::testing::Test {
protected:
    Halsim halsim{machine};
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";

    Reply get(const std::string &target) { return http(halsim.port, "GET", target, "", auth); }
    Reply post(const std::string &target, const json &body) { return http(halsim.port, "POST", target, body.dump(), auth); }
    // Gives the JSON body alone and drops the HTTP status; callers look at ok, output and the
    // error fields.
    json command(const std::string &line) { return post("/api/command", {{"line", line}}).j(); }
};

// Gives the first entry with that name, or null. The pointer leads into the list, so the list must
// outlive it; a call on a temporary is good for a null check within the same expression only.
// Entries must all have a name, since a const lookup cannot add a missing key.
const json *find_named(const json &list, const std::string &name)
{
    for (auto &x : list)
        if (x["name"] == name)
            return &x;
    return nullptr;
}

TEST_F(ConsoleApi, RegistryListsEveryPinSignalThreadAndComponent)
{
    Reply r = get("/api/registry");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.j();
    const json *reset = find_named(j["pins"], "halt-keeper.0.reset");
    // ASSERT rather than EXPECT, because the next lines dereference the pointer.
    ASSERT_TRUE(reset);
    EXPECT_EQ((*reset)["type"], "bit");
    EXPECT_EQ((*reset)["dir"], "in");
    // The net command in the machine's arguments made this link; the set test relies on it too, to
    // have a linked pin refused.
    EXPECT_EQ((*reset)["signal"], "estop-reset");
    const json *tool = find_named(j["pins"], "swingatc.0.CurrentToolNumber");
    ASSERT_TRUE(tool);
    EXPECT_EQ((*tool)["type"], "s32");
    EXPECT_EQ((*tool)["value"], 0);
    const json *ok = find_named(j["signals"], "machine-ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["writer"], "halt-keeper.0.ok-out");
    const json *servo = find_named(j["threads"], "servo");
    ASSERT_TRUE(servo);
    EXPECT_EQ((*servo)["period_ns"], 1000000);
    EXPECT_EQ((*servo)["functs"], json::array({"halt-keeper.0"}));
    EXPECT_TRUE(find_named(j["comps"], "halt_keeper"));
    // Threads exist but stand still until a start, so tests can count periods from 0.
    EXPECT_EQ(j["running"], false);
}

TEST_F(ConsoleApi, SetFollowsTheRulesAndTextsOfSetpAndSets)
{
    // One set request with the status it must get and a part of the text it must give.
    struct Case {
        const char *what;
        json request;
        int status;
        std::string error; // part of the error text; empty when it must work
    };
    // The cases run in order on one halsim, so their effects add up. Refused ones aim at pins that
    // an earlier case has set: after 7, both seven and 4294967296, which is 2^32 and beyond the
    // s32 limit of 2147483647, must leave the 7 alone. The value with a line break would become a
    // second command if it were pasted into a command line.
    const std::vector<Case> cases = {
        {"bit from JSON", {{"name", "halt-keeper.0.ok-in"}, {"value", true}}, 200, ""},
        {"s32 from text", {{"name", "swingatc.0.CurrentToolNumber"}, {"value", "7"}}, 200, ""},
        {"float from a number", {{"name", "swingatc.0.MaxPocketNumber"}, {"value", 2.5}}, 200, ""},
        {"signal without writer", {{"name", "estop-reset"}, {"value", "TRUE"}}, 200, ""},
        {"output pin", {{"name", "halt-keeper.0.fault-out"}, {"value", true}}, 400, "is an output"},
        {"linked pin", {{"name", "halt-keeper.0.reset"}, {"value", true}}, 400, "estop-reset"},
        {"signal with a writer", {{"name", "machine-ok"}, {"value", true}}, 400, "halt-keeper.0.ok-out"},
        {"unknown name", {{"name", "no.such.pin"}, {"value", 1}}, 400, "no.such.pin"},
        {"wrong type text", {{"name", "swingatc.0.CurrentToolNumber"}, {"value", "seven"}}, 400, "seven"},
        {"s32 out of range", {{"name", "swingatc.0.CurrentToolNumber"}, {"value", 4294967296LL}}, 400, "4294967296"},
        {"value no scalar", {{"name", "halt-keeper.0.ok-in"}, {"value", {1, 2}}}, 400, "must be a string"},
        {"name no string", {{"name", 5}, {"value", 1}}, 400, "\"name\" must be a string"},
        {"no value", {{"name", "halt-keeper.0.ok-in"}}, 400, "no \"value\""},
        {"line break in value", {{"name", "halt-keeper.0.ok-in"}, {"value", "1\nload x"}}, 400, "control character"},
    };
    for (auto &c : cases) {
        Reply r = post("/api/set", c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        json j = r.j();
        // An empty error marks a case that must work; searching for an empty text would succeed on
        // any answer.
        if (c.error.empty())
            EXPECT_EQ(j["ok"], true) << c.what;
        else
            EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << c.what << ": " << r.body;
    }
    // What worked is in halsim; what failed changed nothing.
    EXPECT_EQ(command("getp swingatc.0.CurrentToolNumber")["output"], "7\n");
    EXPECT_EQ(command("getp swingatc.0.MaxPocketNumber")["output"], "2.5\n");
    EXPECT_EQ(command("gets estop-reset")["output"], "TRUE\n");
    // Still FALSE although a case asked for TRUE: the refusal came before any write.
    EXPECT_EQ(command("getp halt-keeper.0.fault-out")["output"], "FALSE\n");
    // Set by the first case; the later array, missing value and line break did not disturb it.
    EXPECT_EQ(command("getp halt-keeper.0.ok-in")["output"], "TRUE\n");
}

TEST_F(ConsoleApi, SetErrorIsTheShellsOwnText)
{
    // The set goes to the host itself, with no line or location of an interpreter.
    for (const char *name : {"halt-keeper.0.fault-out", "halt-keeper.0.fault_out"}) {
        // The same write by two routes, once as a set request and once as a setp line.
        json page = post("/api/set", {{"name", name}, {"value", true}}).j();
        json shell = command(std::string("setp ") + name + " TRUE");
        std::string e = page["error"];
        EXPECT_TRUE(e.starts_with("setp: ")) << e;
        // The interpreter puts its location and a colon in front, so the set's text must be the
        // tail of the shell's.
        EXPECT_TRUE(shell["error"].get<std::string>().ends_with(": " + e)) << shell << " / " << e;
    }
}

TEST_F(ConsoleApi, CommandsRunInTheInterpreterWithTheirOutput)
{
    json r = command("show thread servo");
    EXPECT_EQ(r["ok"], true);
    EXPECT_NE(r["output"].get<std::string>().find("servo"), std::string::npos) << r;

    r = command("step 5");
    EXPECT_EQ(r["ok"], true);
    // Exactly 5, which holds because nothing in this test has stepped the fresh halsim before.
    EXPECT_EQ(get("/api/overview").j()["threads"][0]["periods"], 5);

    r = command("frobnicate");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["errors"].get<std::string>().find("unknown command 'frobnicate'"), std::string::npos) << r;

    // The console cannot stop itself from inside.
    r = command("serve stop");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("cannot be run from the console"), std::string::npos) << r;
    // Nor end halsim: its own input does that, also from a script the page sources.
    char dir[] = "/tmp/console-quit-XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array and
    // not a pointer to a literal.
    ASSERT_TRUE(mkdtemp(dir));
    const std::string script = std::string(dir) + "/ends.hal";
    for (const char *end : {"quit", "exit"}) {
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before it is sourced.
        std::ofstream(script) << "echo before\n" << end << "\necho after\n";
        // Each word is tried twice, as a line of its own and from within the sourced script, and
        // both must be refused.
        for (const std::string &line : {std::string(end), "source " + script}) {
            r = command(line);
            EXPECT_EQ(r["ok"], false) << line;
            EXPECT_NE(r["errors"].get<std::string>().find(std::string(end) + " ends halsim from its own input only"),
                      std::string::npos)
                << r;
            // The refusal also ends the script: the echo behind it gives no output.
            EXPECT_EQ(r["output"].get<std::string>().find("after"), std::string::npos) << r;
        }
    }
    // rmdir takes an empty directory only, so the script goes first.
    std::remove(script.c_str());
    rmdir(dir);
    // An answer at all proves that halsim survived the four attempts to end it.
    EXPECT_EQ(command("echo still here")["output"], "still here\n");

    // The prompt's interpreter: what its input does, the console sees.
    halsim.line("sets estop-reset TRUE");
    // A line on halsim's own input gets no answer to wait for, so the effect is polled.
    EXPECT_TRUE(eventually([&] { return command("gets estop-reset")["output"] == "TRUE\n"; }));
}

TEST_F(ConsoleApi, BadRequestsGetAClearErrorAndChangeNothing)
{
    // The method and the raw body are spelled out, since some cases are requests that the helpers
    // cannot form.
    struct Case {
        const char *what;
        std::string method, target, body;
        int status;
        std::string error;
    };
    // The body of 70000 blanks must be turned down for its size, with 413, and not for being bad
    // JSON, with 400. The %00 becomes a NUL inside the name; the answer shows it as \\x00 with the
    // rest of the name behind it, so the name was not cut short there.
    const std::vector<Case> cases = {
        {"malformed JSON", "POST", "/api/set", "{\"name\": ", 400, "not valid JSON"},
        {"JSON no object", "POST", "/api/command", "[1,2]", 400, "must be a JSON object"},
        {"oversized", "POST", "/api/command", std::string(70000, ' '), 413, "larger than"},
        {"unknown path", "GET", "/api/frob", "", 404, "/api/frob"},
        {"GET on a write", "GET", "/api/set", "", 405, "takes POST"},
        {"unknown name", "GET", "/api/get?name=nope", "", 404, "nope"},
        {"NUL in a name", "GET", "/api/get?name=swingatc.0%00.CurrentToolNumber", "", 400,
         "'swingatc.0\\x00.CurrentToolNumber' holds a control character"},
    };
    for (auto &c : cases) {
        Reply r = http(halsim.port, c.method, c.target, c.body, auth);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.j().value("error", "").find(c.error), std::string::npos) << c.what << ": " << r.body;
    }
    // A proper request is still answered after all the bad ones, and the value is the initial 0.
    Reply r = get("/api/get?name=swingatc.0.CurrentToolNumber");
    EXPECT_EQ(r.j()["value"], 0);
}

TEST_F(ConsoleApi, EveryRequestAndSocketWithoutTheTokenIsRefused)
{
    // As long as the real token, so a check of the length alone would let it through.
    std::string wrong = "Authorization: Bearer " + std::string(halsim.token.size(), '0') + "\r\n";
    // Four targets, each without a header and with the wrong token: the page, the API, a static
    // file and the socket's path are all covered.
    for (std::string target : {"/", "/api/registry", "/uplot-license.txt", "/api/ws"})
        for (const std::string &headers : {std::string(), wrong}) {
            Reply r = http(halsim.port, "GET", target, "", headers);
            EXPECT_EQ(r.status, 401) << target;
            EXPECT_NE(r.j().value("error", "").find("needs its access token"), std::string::npos)
                << "JSON as every answer: " << r.body;
            // The registry and the page would mention pins; a refusal must carry nothing of
            // either.
            EXPECT_EQ(r.body.find("pin"), std::string::npos) << "nothing else: " << r.body;
        }
    // No auth argument here. A 401 alone would not show that the command was held back, so the
    // registry is asked below whether halt_keeper is still loaded.
    Reply r = http(halsim.port, "POST", "/api/command", json{{"line", "unload all"}}.dump());
    EXPECT_EQ(r.status, 401);
    // The token is accepted in the query as well as in the header.
    EXPECT_EQ(http(halsim.port, "GET", "/?token=" + halsim.token).status, 200);
    EXPECT_TRUE(find_named(get("/api/registry").j()["comps"], "halt_keeper")) << "the refused command did not run";

    // A WebSocket upgrade is answered as plainly.
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n";
    // A complete handshake without a token gets a plain HTTP answer with a status, not a dropped
    // connection.
    EXPECT_EQ(http(halsim.port, "GET", "/api/ws", "", upgrade).status, 401);
    // The token is right this time, so the 403 comes from the Origin alone: the two checks are
    // separate.
    Reply foreign = http(halsim.port, "GET", "/api/ws?token=" + halsim.token, "", upgrade + "Origin: http://example.com\r\n");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_NE(foreign.body.find("its own page"), std::string::npos) << foreign.body;

    Socket none(halsim.port, "nope");
    EXPECT_FALSE(none.open());
    // A page of another site has the token wrong or not at all; even with
    // it, the browser's Origin gives it away.
    Socket other_site(halsim.port, halsim.token, "http://example.com");
    EXPECT_FALSE(other_site.open());
    // An Origin with the address and port that halsim serves on is accepted, so the refusal above
    // is about which site it names and not about the header being there.
    Socket same_site(halsim.port, halsim.token, ("http://127.0.0.1:" + std::to_string(halsim.port)).c_str());
    EXPECT_TRUE(same_site.open()) << same_site.error;
}

TEST_F(ConsoleApi, SubscriptionCarriesNamesAndFollowsChanges)
{
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    ASSERT_TRUE(ws.wait_type("hello"));
    ws.send({{"type", "subscribe"}, {"names", {"estop-reset", "swingatc.0.CurrentToolNumber"}}});
    ASSERT_TRUE(ws.wait_type("subscribed"));
    // The first values message comes without any change and carries the present state, so a client
    // needs no separate read to begin with.
    auto first = ws.wait_type("values");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["values"]["estop-reset"], false);
    EXPECT_EQ((*first)["values"]["swingatc.0.CurrentToolNumber"], 0);

    post("/api/set", {{"name", "swingatc.0.CurrentToolNumber"}, {"value", 12}});
    // The default of 0 makes a message that lacks this name count as no match instead of an error.
    auto changed = ws.wait_for([](const json &j) {
        return j["type"] == "values" && j["values"].value("swingatc.0.CurrentToolNumber", 0) == 12;
    });
    EXPECT_TRUE(changed);

    // An unknown name refuses the request and keeps the subscription.
    ws.send({{"type", "subscribe"}, {"names", {"estop-reset", "no.such"}}});
    auto e = ws.wait_type("error");
    ASSERT_TRUE(e);
    EXPECT_NE((*e)["message"].get<std::string>().find("no.such"), std::string::npos) << *e;
    // estop-reset was in the refused list as well as in the old one; that its change still arrives
    // shows the old subscription in force.
    post("/api/set", {{"name", "estop-reset"}, {"value", true}});
    EXPECT_TRUE(ws.wait_for([](const json &j) { return j["type"] == "values" && j["values"].value("estop-reset", false); }));

    // Cut-off JSON, JSON that is no object, an unknown type, a scope without channels and a scope
    // on an unknown name: each gets an error message and leaves the socket open for the next.
    for (std::string bad : {"{", "[]", "{\"type\": \"frob\"}", "{\"type\": \"scope\", \"channels\": []}",
                            "{\"type\": \"scope\", \"channels\": [\"no.such\"]}"}) {
        ws.send_text(bad);
        EXPECT_TRUE(ws.wait_type("error")) << bad;
    }
    // Too long a message is answered like the bad ones above, and the subscription that follows
    // shows that the connection was kept.
    ws.send_text(std::string(70000, ' '));
    EXPECT_TRUE(ws.wait_type("error"));
    ws.send({{"type", "subscribe"}, {"names", {"estop-reset"}}});
    EXPECT_TRUE(ws.wait_type("subscribed")) << "the socket still works";
}

TEST_F(ConsoleApi, RealtimeScopeTriggersOnAnEdgeWithPreTrigger)
{
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    command("start");
    // A window of 40 periods with 10 before the edge, so the trigger must stand at index 10, with
    // 0 in row 9 and 1 in row 10.
    ws.send({{"type", "scope"},
             {"thread", "servo"},
             {"channels", {"estop-reset", "halt-keeper.0.watchdog"}},
             {"trigger", {{"name", "estop-reset"}, {"edge", "rising"}}},
             {"mode", "single"},
             {"length", 40},
             {"pre", 10}});
    ASSERT_TRUE(ws.wait_type("scope-armed"));
    // At 1 ms a period this leaves about 100 periods, well over the 10 that must be recorded
    // before the edge. An edge right after arming could come before there is enough to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    post("/api/set", {{"name", "estop-reset"}, {"value", true}});
    auto w = ws.wait_type("capture");
    ASSERT_TRUE(w);
    const json &c = *w;
    // The size and the trigger are asserted before rows are indexed, as a shorter window would be
    // read past its end.
    ASSERT_EQ(c["trigger"], 10) << c;
    auto &rows = c["channels"][0]["values"];
    ASSERT_EQ(rows.size(), 40u);
    EXPECT_EQ(rows[9], 0);
    EXPECT_EQ(rows[10], 1);
    EXPECT_EQ(c["channels"][0]["name"], "estop-reset");
    // Starts at 1 because each period is checked against the one before; a gap or a repeat would
    // break the step of 1.
    for (std::size_t i = 1; i < 40; ++i)
        EXPECT_EQ(c["periods"][i], c["periods"][i - 1].get<std::uint64_t>() + 1) << "every period, in order";
    EXPECT_EQ(c["lost"], 0);
    // Single: one window, then no more.
    post("/api/set", {{"name", "estop-reset"}, {"value", false}});
    // Back to FALSE and up again makes a second rising edge, which a scope in single mode must
    // ignore.
    post("/api/set", {{"name", "estop-reset"}, {"value", true}});
    // 300 ms is ample: a further window would need only the 30 periods from the edge on, about 30
    // ms.
    EXPECT_FALSE(ws.wait_type("capture", std::chrono::milliseconds(300)));
    command("stop");
}

TEST_F(ConsoleApi, SteppedScopeSeesThePeriodOfTheEdge)
{
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    // Neither a thread nor an edge is named: the capture must report servo, and the change from
    // FALSE to TRUE must trigger it.
    ws.send({{"type", "scope"},
             {"channels", {"halt-keeper.0.reset"}},
             {"trigger", {{"name", "halt-keeper.0.reset"}}},
             {"mode", "normal"},
             {"length", 10},
             {"pre", 4}});
    ASSERT_TRUE(ws.wait_type("scope-armed"));
    // The scope has to be armed before these steps, since they supply the periods ahead of the
    // edge.
    command("step 20");
    command("sets estop-reset TRUE");
    command("step 20");
    auto w = ws.wait_type("capture");
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["thread"], "servo");
    EXPECT_EQ((*w)["trigger"], 4);
    // Periods 1 to 20 ran before the sets, so 21 is the first to read TRUE. With 4 periods ahead
    // of it the window starts at 21 - 4 = 17, and at 1000000 ns a period its time is 21000000 ns.
    EXPECT_EQ((*w)["periods"][0], 17);
    EXPECT_EQ((*w)["periods"][4], 21) << "the first period that read the new value";
    EXPECT_EQ((*w)["times_ns"][4], 21000000);
}

TEST_F(ConsoleApi, SlowClientDoesNotHoldUpTheOthers)
{
    Socket slow(halsim.port, halsim.token), quick(halsim.port, halsim.token);
    ASSERT_TRUE(slow.open() && quick.open());
    // Both sockets ask for the same values and captures, so they differ only in that one of them
    // is stalled.
    for (Socket *s : {&slow, &quick}) {
        s->send({{"type", "subscribe"}, {"names", {"swingatc.0.CurrentToolNumber"}}});
        s->send({{"type", "scope"}, {"channels", {"swingatc.0.CurrentToolNumber"}}, {"length", 2}, {"pre", 0}});
    }
    slow.stall(true);
    command("start");
    for (int i = 1; i <= 20; ++i) {
        // The next value is set only after the quick client has seen this one; set in a burst,
        // values could replace each other before they are sent.
        post("/api/set", {{"name", "swingatc.0.CurrentToolNumber"}, {"value", i}});
        EXPECT_TRUE(quick.wait_for([i](const json &j) {
            return j["type"] == "values" && j["values"].value("swingatc.0.CurrentToolNumber", 0) == i;
        })) << i;
    }
    command("stop");
    // Released before the sockets are destroyed at the end of the test.
    slow.stall(false);
}

TEST(ConsoleMessages, RealtimeOperatorMessagesArriveWithTheirPeriod)
{
    Halsim halsim({"-e", "load faultpopup", "-e", "newthread servo 1000000", "-e", "addf faultpopup.0 servo"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    auto command = [&](const std::string &line) {
        return http(halsim.port, "POST", "/api/command", json{{"line", line}}.dump(), auth).j();
    };
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    ASSERT_TRUE(ws.wait_type("hello"));
    // The type is tested first, because messages of other kinds need not have a text.
    auto fault = [](const json &j) {
        return j["type"] == "message" && j["text"].get<std::string>().find("Spindle drive fault") != std::string::npos;
    };
    // Two periods pass with the input FALSE and the third reads TRUE, which is where the 3
    // expected below comes from.
    command("step 2");
    command("setp faultpopup.0.in TRUE");
    command("step 1");
    auto stepped = ws.wait_for(fault);
    ASSERT_TRUE(stepped);
    EXPECT_EQ((*stepped)["period"], 3) << *stepped;
    EXPECT_EQ((*stepped)["text"], "faultpopup.0: Spindle drive fault") << "the period once, in its own field";

    // In real time the thread only queues it; it still arrives, with its period.
    command("setp faultpopup.0.in FALSE");
    // The input is FALSE again before the thread starts, and the sleep of 0.02 s gives it about 20
    // periods at that level before the input rises anew.
    command("start");
    command("sleep 0.02");
    command("setp faultpopup.0.in TRUE");
    auto live = ws.wait_for(fault);
    ASSERT_TRUE(live);
    // The exact period depends on timing; it must merely lie after the 3 periods stepped before.
    EXPECT_GT((*live)["period"].get<long>(), 3) << *live;
    command("stop");
}

TEST(ConsoleServe, CommandWarnsOffLoopbackAndNamesBadInput)
{
    // Seven commands in one run, and their order matters: stop with nothing served, a port above
    // 65535, an address of three parts, a good serve, a second serve while the first is up, a
    // stop, and a stop too many. Port 0 leaves the choice to the system. The 2>&1 is needed
    // because popen reads standard output alone, while errors and warnings may go to the other
    // stream.
    std::string cmd = std::string(HALSIM_EXE) +
                      " -k -e 'serve stop' -e 'serve 127.0.0.1:70000' -e 'serve 1.2.3:80' -e 'serve 0.0.0.0:0'"
                      " -e 'serve 127.0.0.1:0' -e 'serve stop' -e 'serve stop' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    // Reads to the end before pclose, so that halsim can neither block on a full pipe nor lose its
    // last lines.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // The run goes on past the failed commands, yet the exit status still tells of them.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);
    // The numbers after -e count the commands from 1: the fifth is the second serve and the
    // seventh the last stop.
    for (const char *want : {"-e:1: serve: the console is not being served", "'70000' is not a port number",
                             "'1.2.3' is not an IPv4 or IPv6 address", "warning: the console on 0.0.0.0 can be reached",
                             "-e:5: serve: the console is already served at http://127.0.0.1:", "console stopped",
                             "-e:7: serve: the console is not being served"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
}

TEST(ConsoleReadOnly, RefusesEveryWriteAndCommand)
{
    // The port is picked beforehand because --serve wants a whole address.
    Halsim halsim({"--serve", "127.0.0.1:" + std::to_string(free_port()), "--read-only", "-e", "load halt_keeper"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    // --serve serves before the -e commands run.
    ASSERT_TRUE(eventually([&] {
        // The console may answer before the load has run, so the registry is polled until the
        // component is there; a set sent too early could fail for want of the pin instead of for
        // being read-only.
        return find_named(http(halsim.port, "GET", "/api/registry", "", auth).j()["comps"], "halt_keeper") != nullptr;
    }));
    Reply set = http(halsim.port, "POST", "/api/set", json{{"name", "halt-keeper.0.ok-in"}, {"value", true}}.dump(), auth);
    EXPECT_EQ(set.status, 403);
    EXPECT_NE(set.j().value("error", "").find("read-only"), std::string::npos) << set.body;
    Reply cmd = http(halsim.port, "POST", "/api/command", json{{"line", "echo hi"}}.dump(), auth);
    EXPECT_EQ(cmd.status, 403);
    Reply reg = http(halsim.port, "GET", "/api/registry", "", auth);
    // Reading stays open, and the registry tells a page that writes are refused.
    EXPECT_EQ(reg.status, 200);
    EXPECT_EQ(reg.j()["read_only"], true);
    // The refused set left the pin as it was.
    EXPECT_EQ(http(halsim.port, "GET", "/api/get?name=halt-keeper.0.ok-in", "", auth).j()["value"], false);
}

} // namespace
