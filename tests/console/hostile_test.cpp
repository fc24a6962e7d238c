// What a hostile or careless client sends: the console refuses it, names
// what was wrong, and goes on serving everyone else.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include "console_client.h"

using namespace console_test;

namespace {

using Clock = std::chrono::steady_clock;
// An idle console answers in well under a millisecond; the faults below
// held a client for the library's request timeout (5 s). As near that as
// still tells them apart, for a busy machine under a sanitizer.
constexpr auto within = std::chrono::seconds(4);

// Each -e carries one command, run before the console is served. The tests below refer to the
// signal estop-reset by name in their set, subscribe and scope requests.
const std::vector<std::string> machine = {"-e", "load halt_keeper", "-e", "net estop-reset halt-keeper.0.reset"};

// A TCP connection that sends exactly the bytes given: what the library's
// own clients will not send.
class Raw {
public:
    explicit Raw(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to the console");
    }
    ~Raw() { close(fd_); }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // send may accept part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
            // turns a connection closed by the console into an error to throw, where a SIGPIPE
            // would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("the console closed the connection");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Exactly n bytes, or empty when they do not come in time.
    std::string read(std::size_t n, Clock::time_point until)
    {
        // Bytes that came before a timeout stay in buffer_ for the next call. A read of 0 bytes
        // succeeds with an empty string, which looks the same as a failure.
        while (buffer_.size() < n)
            if (!fill(until))
                return {};
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    std::string read_until(std::string_view end, Clock::time_point until)
    {
        std::size_t at;
        while ((at = buffer_.find(end)) == std::string::npos)
            if (!fill(until))
                return {};
        // The end mark is part of the result, and the bytes are buffered already, so this read
        // does not wait. What follows the mark stays for later reads: a first WebSocket frame may
        // arrive together with the handshake's headers.
        return read(at + end.size(), until);
    }

private:
    bool fill(Clock::time_point until)
    {
        // The time left is worked out afresh for each wait, so several fills share one deadline.
        // Less than a millisecond left rounds down to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        // 0 means the console closed the connection. Callers see that as they see a timeout, but
        // without waiting for the deadline.
        if (got <= 0)
            return false;
        buffer_.append(buf, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    // Received but not yet asked for: one recv can bring several frames, or a piece of one.
    std::string buffer_;
};

// A WebSocket client that frames messages as it is told, fragments included.
class RawWebSocket {
public:
    RawWebSocket(int port, const std::string &token) : raw_(port)
    {
        raw_.send("GET /api/ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
        // A handshake that is refused or times out leaves open false, and the test has to check
        // it. The accept key in the answer is not compared.
        open = raw_.read_until("\r\n\r\n", Clock::now() + patience).starts_with("HTTP/1.1 101");
    }

    void frame(int opcode, bool fin, std::string_view payload)
    {
        // The top bit marks the last frame of a message. A whole text message starts with 0x81,
        // the first piece of a longer one with 0x01.
        std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
        const std::size_t n = payload.size();
        // Below 126 the length fits in the second byte. 126 there announces two length bytes and
        // 127 eight, high byte first: 40000 goes out as 0xFE 0x9C 0x40. The 0x80 in the second
        // byte says that the payload is masked.
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i)
                f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
        }
        // A client has to mask its frames, but the choice of mask is free, so a fixed one keeps
        // the bytes the same on each run.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        // The mask starts over with each frame, so a fragment is masked from its own first byte
        // and not from its place in the message.
        for (std::size_t i = 0; i < n; ++i)
            f += static_cast<char>(payload[i] ^ mask[i % 4]);
        raw_.send(f);
    }
    // The next text message from the console of this type, skipping others.
    std::optional<json> wait_type(const std::string &type, std::chrono::milliseconds timeout = patience)
    {
        auto until = Clock::now() + timeout;
        for (;;) {
            // Frames from the server carry no mask, so two bytes of head are followed by the
            // length, if extended, and the payload.
            std::string head = raw_.read(2, until);
            if (head.empty())
                return std::nullopt;
            std::uint64_t n = static_cast<unsigned char>(head[1]) & 0x7f;
            if (n >= 126) {
                std::string ext = raw_.read(n == 126 ? 2 : 8, until);
                n = 0;
                // Read as unsigned, so that a byte such as 0x9C does not turn negative: 0x9C 0x40
                // gives 156 * 256 + 64 = 40000.
                for (unsigned char b : ext)
                    n = n << 8 | b;
            }
            // The payload is read before the opcode is looked at, because a skipped pong must
            // still be consumed for the next read to start at a frame's head.
            std::string payload = raw_.read(static_cast<std::size_t>(n), until);
            if ((head[0] & 0x0f) != MG_WEBSOCKET_OPCODE_TEXT)
                continue;
            // Noted before the type is compared, so after a timeout this describes the last text
            // frame that was skipped.
            last_frame = {(head[0] & 0x80) != 0, payload.size()};
            json j = json::parse(payload, nullptr, false);
            if (j.value("type", "") == type)
                return j;
        }
    }
    bool open = false;
    struct Frame {
        bool fin = false;
        std::size_t bytes = 0;
    } last_frame; // of the message wait_type returned

private:
    Raw raw_;
};

// Each test gets a halsim process of its own, so one that is brought down or filled up does not
// affect the next test.
class Hostile : public ::testing::Test {
protected:
    Halsim halsim{machine};
    // Uses halsim.token, so it must stay declared after halsim: members are initialised in the
    // order of declaration.
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";

    Reply post(const std::string &target, const std::string &body) { return http(halsim.port, "POST", target, body, auth); }
    // A failed connection or a missing answer counts as false, not as an exception, so the test
    // reports it at its own line. http itself waits up to 10 s, so a test that cares about speed
    // must measure the time as well.
    bool answers()
    {
        try {
            return http(halsim.port, "GET", "/api/overview", "", auth).status == 200;
        } catch (const std::exception &) {
            return false;
        }
    }
};

std::string nested(int depth, const std::string &inner = "1")
{
    // nested(2) gives "[[1]]".
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(Hostile, DeepOrLongInputIsRefusedShortAndHalsimServesOn)
{
    struct Case {
        const char *what;
        std::string path, body; // path empty: a WebSocket message
        std::string error;
    };
    // Flat but long: 10001 ones in 20003 bytes. It passes a depth check and is refused for its
    // type, with an error that must not quote it back.
    std::string long_list = "[1";
    for (int i = 0; i < 10000; ++i)
        long_list += ",1";
    long_list += "]";
    // The enclosing object counts as a level too. In the last case the object, the channel list
    // and 60 brackets make 62 levels, within the 64, so the request gets as far as the check of
    // channel names. Brackets inside a string are text and add no depth.
    const std::vector<Case> cases = {
        {"set value", "/api/set", "{\"name\": \"estop-reset\", \"value\": " + nested(700) + "}", "nests deeper than 64"},
        {"command line", "/api/command", "{\"line\": " + nested(700) + "}", "nests deeper than 64"},
        {"in a string no depth", "/api/command", "{\"line\": \"echo " + std::string(700, '[') + "\"}", ""},
        {"long value", "/api/set", "{\"name\": \"estop-reset\", \"value\": " + long_list + "}", "must be a string"},
        {"subscribe", "", "{\"type\": \"subscribe\", \"names\": " + nested(700) + "}", "nests deeper than 64"},
        {"scope", "", "{\"type\": \"scope\", \"channels\": " + nested(700, "\"estop-reset\"") + "}", "nests deeper than 64"},
        {"scope at the bound", "", "{\"type\": \"scope\", \"channels\": [" + nested(60) + "]}", "must be a name"},
    };
    // The WebSocket cases share this one connection, so a refused message must also leave its
    // sender connected.
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    for (auto &c : cases) {
        std::string error;
        if (c.path.empty()) {
            ws.send_text(c.body);
            auto e = ws.wait_type("error");
            ASSERT_TRUE(e) << c.what;
            error = (*e)["message"];
        } else {
            error = post(c.path, c.body).j().value("error", "");
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error.substr(0, 300);
        EXPECT_LT(error.size(), 300u) << c.what << ": the request is not repeated whole";
        // Asserted, since once halsim is gone the remaining cases would tell nothing new.
        ASSERT_TRUE(answers()) << c.what;
    }
}

TEST_F(Hostile, ACommandHasTheStackOfThePrompt)
{
    // Each script sources the next: as deep as the shell allows.
    char dir[] = "/tmp/console-stack-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why dir is an array and not a pointer
    // to a literal.
    ASSERT_TRUE(mkdtemp(dir));
    const std::string script = std::string(dir) + "/self.hal";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // halsim is told to read it. It sources itself, so just the shell's own limit of 32 ends the
    // recursion.
    std::ofstream(script) << "source " << script << "\n";
    json r = post("/api/command", json{{"line", "source " + script}}.dump()).j();
    // Expectations, not assertions, so that the script and its directory are removed below even
    // when one fails.
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r.value("error", "").find("nested more than 32 deep"), std::string::npos) << r;
    EXPECT_TRUE(answers());
    std::remove(script.c_str());
    rmdir(dir);
}

TEST(HostileNames, NamesThatAreNoUtf8ReachEveryPageReplaced)
{
    // The byte 0xFF cannot occur in UTF-8, so the component's name and its pins' names are invalid
    // as text while halsim itself accepts them.
    Halsim halsim({"-e", "load faultpopup names=pop\xff", "-e", "newthread servo 1000000", "-e", "addf pop\xff servo"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    auto command = [&](const std::string &line) {
        // By default dump throws on invalid UTF-8. With replace, a bad byte goes out as U+FFFD,
        // the character the pages show.
        return http(halsim.port, "POST", "/api/command", json{{"line", line}}.dump(-1, ' ', false, json::error_handler_t::replace), auth);
    };
    Socket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open()) << ws.error;
    // Once the greeting is here the console knows this client, so the message caused below cannot
    // come too early for it.
    ASSERT_TRUE(ws.wait_type("hello"));
    // The page types what it sees: the name as shown.
    halsim.line("setp pop\xff.in TRUE");
    // The raw byte goes in through standard input. One period of the servo thread then runs the
    // component, which reports the fault.
    halsim.line("step 1");
    auto m = ws.wait_type("message");
    ASSERT_TRUE(m) << "halsim ended";
    // "\xef\xbf\xbd" is U+FFFD in UTF-8: three bytes stand where the single 0xFF was.
    EXPECT_EQ((*m)["text"], "pop\xef\xbf\xbd: Spindle drive fault") << *m;
    Reply reg = http(halsim.port, "GET", "/api/registry", "", auth);
    ASSERT_EQ(reg.status, 200) << reg.body;
    bool named = false;
    // Kept in a variable because the loop refers into it; looping over a part of the temporary
    // from j() would leave the references dangling.
    const json registry = reg.j();
    for (auto &p : registry["pins"])
        named |= p["name"] == "pop\xef\xbf\xbd.in";
    EXPECT_TRUE(named) << reg.body;
    Reply shown = command("show pin");
    EXPECT_EQ(shown.status, 200);
    EXPECT_NE(shown.j()["output"].get<std::string>().find("pop\xef\xbf\xbd.in"), std::string::npos) << shown.body;
}

TEST_F(Hostile, AFullConsoleRefusesMoreSocketsAndAnswersHttp)
{
    // 16 more clients than there are places, so that some have to be refused.
    constexpr int tries = 48, limit = 32;
    std::vector<std::unique_ptr<Socket>> sockets(tries);
    {
        // Holds the threads back until the last one is there, so the handshakes compete for the
        // final places. A limit that is checked and counted in separate steps would let too many
        // in.
        std::latch go(tries);
        std::vector<std::thread> threads;
        for (int i = 0; i < tries; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                // Each thread writes its own element and the vector keeps its size, so no lock is
                // needed.
                sockets[static_cast<std::size_t>(i)] = std::make_unique<Socket>(halsim.port, halsim.token);
            });
        for (auto &t : threads)
            t.join();
    }
    auto open = std::count_if(sockets.begin(), sockets.end(), [](auto &s) { return s->open(); });
    ASSERT_EQ(open, limit);
    // The open sockets must not use up what plain requests need: an answer within this time did
    // not wait for a client to time out.
    auto start = Clock::now();
    EXPECT_TRUE(answers());
    EXPECT_LT(Clock::now() - start, within);
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n";
    // Sent as a plain request because a refused Socket gives just an error text, while this shows
    // the status and the body. The Connection line in upgrade makes http leave out its own.
    Reply full = http(halsim.port, "GET", "/api/ws?token=" + halsim.token, "", upgrade);
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("32 clients"), std::string::npos) << full.body;
    // A closed client gives its place back.
    std::find_if(sockets.begin(), sockets.end(), [](auto &s) { return s->open(); })->reset();
    bool again = false;
    // The console may notice the close a little later, so the attempt is repeated for about 5 s.
    for (int i = 0; i < 100 && !again; ++i) {
        auto next = std::make_unique<Socket>(halsim.port, halsim.token);
        again = next->open();
        if (!again)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        else
            sockets.push_back(std::move(next));
    }
    // Each client's close waits for its reader: all at once.
    std::vector<std::thread> closers;
    // A pointer moves into each thread, and the lambda is mutable so that it can reset it. For the
    // element emptied above this does nothing.
    for (auto &s : sockets)
        closers.emplace_back([s = std::move(s)]() mutable { s.reset(); });
    for (auto &t : closers)
        t.join();
    EXPECT_TRUE(again);
}

TEST_F(Hostile, HalfSentRequestsHoldNoOtherClient)
{
    // The blank line that ends the headers is missing, so the console has to wait for more. The
    // vector keeps the 60 connections open until the test ends.
    std::vector<std::unique_ptr<Raw>> half;
    for (int i = 0; i < 60; ++i) {
        half.push_back(std::make_unique<Raw>(halsim.port));
        half.back()->send("GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // each taken by a worker
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        EXPECT_TRUE(answers());
        // Below the library's 5 s request timeout, so an answer that came just because a half
        // request had expired would fail here.
        EXPECT_LT(Clock::now() - start, within) << i;
    }
}

TEST_F(Hostile, OnlyTheNamesTheConsoleIsServedOnAreAnswered)
{
    char machine_name[256] = "";
    // The last byte is kept out of reach, so the name ends in a zero even if it was cut short.
    gethostname(machine_name, sizeof machine_name - 1);
    const std::string port = std::to_string(halsim.port);
    // Names match whatever their case and may come without a port. Refused are a foreign name, one
    // that merely begins with the address, a wrong port (8080 becomes 18080) and a bracket that is
    // not closed.
    const std::vector<std::pair<std::string, int>> cases = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"LocalHost:" + port, 200},
        {"[::1]:" + port, 200},
        {std::string(machine_name) + ":" + port, 200},
        {"rebound.example:" + port, 403},
        {"rebound.example", 403},
        {"127.0.0.1.rebound.example:" + port, 403},
        {"127.0.0.1:1" + port, 403},
        {"[::1", 403},
    };
    for (auto &[host, status] : cases) {
        Reply r = http(halsim.port, "GET", "/api/overview", "", auth + "Host: " + host + "\r\n");
        EXPECT_EQ(r.status, status) << host << ": " << r.body;
        if (status == 403) {
            // The refusal quotes the name as it was sent, so a user can see which one to correct.
            EXPECT_NE(r.j().value("error", "").find("'" + host + "'"), std::string::npos) << r.body;
        }
    }
    // A page on a name that now points here: its Origin agrees with its Host.
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n";
    // The token is right and Origin equals Host, so comparing those two would let this through.
    // The Host must be refused on its own account.
    Reply rebound = http(halsim.port, "GET", "/api/ws?token=" + halsim.token, "",
                         upgrade + "Host: rebound.example:" + port + "\r\nOrigin: http://rebound.example:" + port + "\r\n");
    EXPECT_EQ(rebound.status, 403);
}

TEST_F(Hostile, FragmentedMessagesAreReassembledUpToTheLimit)
{
    RawWebSocket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open);
    ASSERT_TRUE(ws.wait_type("hello"));
    constexpr int text = MG_WEBSOCKET_OPCODE_TEXT, more = MG_WEBSOCKET_OPCODE_CONTINUATION;
    const std::string subscribe = R"({"type": "subscribe", "names": ["estop-reset"]})";

    // In three pieces, a ping between them.
    ws.frame(text, false, subscribe.substr(0, 10));
    ws.frame(more, false, subscribe.substr(10, 20));
    ws.frame(MG_WEBSOCKET_OPCODE_PING, true, "");
    ws.frame(more, true, subscribe.substr(30));
    auto s = ws.wait_type("subscribed");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["names"], json::array({"estop-reset"}));

    struct Case {
        const char *what;
        std::vector<std::pair<int, std::string>> frames; // the last one ends the message
        std::string error;
    };
    // One piece is within 65536 and two make 80000. Spaces may stand before JSON, so the whole
    // would be valid if it were not for its size.
    const std::string half(40000, ' ');
    const std::vector<Case> cases = {
        {"over the limit in pieces", {{text, half}, {more, half}, {more, subscribe}}, "larger than 65536"},
        {"a continuation of nothing", {{more, subscribe}}, "no message before it"},
        {"binary in pieces", {{MG_WEBSOCKET_OPCODE_BINARY, "{"}, {more, "}"}}, "one JSON text message"},
    };
    for (auto &c : cases) {
        // The end bit goes on the last frame alone, so a list of one frame is a complete message.
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            ws.frame(c.frames[i].first, i + 1 == c.frames.size(), c.frames[i].second);
        auto e = ws.wait_type("error");
        ASSERT_TRUE(e) << c.what;
        EXPECT_NE((*e)["message"].get<std::string>().find(c.error), std::string::npos) << c.what << ": " << *e;
        // The next message is read whole again.
        ws.frame(text, true, subscribe);
        EXPECT_TRUE(ws.wait_type("subscribed")) << c.what;
    }
}

TEST(HostileLarge, AMessageOfManySendsArrivesAsOneWholeFrame)
{
    // Unlike machine, this one has a thread with the component on it, so that step has periods to
    // run and the scope something to sample.
    Halsim halsim({"-e", "load halt_keeper", "-e", "newthread servo 1000000", "-e", "addf halt-keeper.0 servo", "-e",
                   "net estop-reset halt-keeper.0.reset"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    RawWebSocket ws(halsim.port, halsim.token);
    ASSERT_TRUE(ws.open);
    ASSERT_TRUE(ws.wait_type("hello"));
    constexpr std::size_t length = 12000; // within the tap's ring: nothing is lost
    ws.frame(MG_WEBSOCKET_OPCODE_TEXT, true,
             json{{"type", "scope"},
                  {"channels", {"halt-keeper.0.reset", "halt-keeper.0.watchdog"}},
                  {"trigger", {{"name", "halt-keeper.0.reset"}}},
                  {"mode", "single"},
                  {"length", length},
                  {"pre", 4}}
                 .dump());
    // The trigger must be armed before the signal changes, or the change would pass unseen.
    ASSERT_TRUE(ws.wait_type("scope-armed"));
    auto command = [&](const std::string &line) {
        // http returns when the command has been answered, so the steps below run in the order
        // written.
        http(halsim.port, "POST", "/api/command", json{{"line", line}}.dump(), auth);
    };
    command("step 20");
    command("sets estop-reset TRUE");
    // The signal rises after period 20, so 21 triggers, and with 4 periods before it the window
    // runs from 17 to 12016. Stepping on to 12020 fills it.
    command("step " + std::to_string(length));
    auto w = ws.wait_type("capture");
    ASSERT_TRUE(w) << "a window of " << length << " periods";
    // The whole capture must be one frame; had it been split, the first piece would not parse as
    // JSON.
    EXPECT_TRUE(ws.last_frame.fin);
    EXPECT_GT(ws.last_frame.bytes, 256u << 10) << "larger than several sends";
    auto &periods = (*w)["periods"];
    ASSERT_EQ(periods.size(), length);
    EXPECT_EQ(periods[0], 17);
    // A period lost or sent twice on the way would break the run of consecutive numbers.
    for (std::size_t i = 1; i < length; ++i)
        ASSERT_EQ(periods[i], periods[i - 1].get<std::uint64_t>() + 1) << "every period, in order, at " << i;
    // Index 4 follows the 4 periods kept from before the trigger, so it is the first sample with
    // the signal on. Channel 0 is the reset pin, as listed in the request.
    EXPECT_EQ((*w)["channels"][0]["values"][4], 1);
}

} // namespace
