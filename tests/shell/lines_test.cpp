// Splitting lines into words, and matching words against the command table.
#include <gtest/gtest.h>

#include <sstream>

#include "interpreter/shell.h"
#include "shell_fixture.h"

namespace {

using halsim::split_line;
using Words = std::vector<std::string>;

// open_quote is false unless a case sets it, so the cases with closed quotes also check that no
// open one is reported.
struct SplitCase {
    const char *name;
    std::string line;
    Words words;
    bool open_quote = false;
};

TEST(Lines, SplitIntoWords)
{
    const std::vector<SplitCase> cases = {
        {"spaces and tabs", " setp \t a.b   1 ", {"setp", "a.b", "1"}},
        {"blank", "   \t ", {}},
        {"comment line", "# net x y", {}},
        {"comment after words", "getp a.b # the pin", {"getp", "a.b"}},
        {"comment glued to a word", "getp a.b#x", {"getp", "a.b"}},
        {"quoted spaces", "echo \"a  b\" c", {"echo", "a  b", "c"}},
        {"escaped quote", R"(echo "say \"hi\"")", {"echo", "say \"hi\""}},
        {"escaped backslash", R"(echo "a\\b")", {"echo", "a\\b"}},
        {"other escapes stay", R"(echo "a\nb")", {"echo", "a\\nb"}},
        {"backslash outside quotes is plain", R"(echo a\b)", {"echo", "a\\b"}},
        {"hash inside quotes", "echo \"#1\" # not this", {"echo", "#1"}},
        {"empty quotes are a word", "expect-messages 0 \"\"", {"expect-messages", "0", ""}},
        {"quotes join a word", "echo a\"b c\"d", {"echo", "ab cd"}},
        {"carriage return", "step 2\r", {"step", "2"}},
        {"unterminated quote", "echo \"abc", {"echo", "abc"}, true},
    };
    for (const auto &c : cases) {
        // A quote left open still yields its words: echo "abc gives echo and abc, and only the
        // flag tells that the line was incomplete.
        auto split = split_line(c.line);
        EXPECT_EQ(split.words, c.words) << c.name;
        EXPECT_EQ(split.open_quote, c.open_quote) << c.name;
    }
}

TEST(Lines, LocatedErrors)
{
    EXPECT_EQ(halsim::located("tests/a.hal", 12, "getp: no pin"), "tests/a.hal:12: getp: no pin");
}

TEST(CommandTable, FormsDecideWhichWordsFit)
{
    // Each entry pairs a command's forms with word lists and whether they fit. Brackets mark an
    // optional word, dots allow repetition, a bar separates alternatives, and with several forms
    // it is enough that one fits. The empty form accepts only an empty list.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::pair<Words, bool>>>> cases = {
        {{"NAME VALUE [TOLERANCE]"}, {{{}, false}, {{"a"}, false}, {{"a", "1"}, true}, {{"a", "1", "0.1"}, true},
                                      {{"a", "1", "0.1", "x"}, false}}},
        {{"SIGNAL PIN..."}, {{{"s"}, false}, {{"s", "p"}, true}, {{"s", "p", "q", "r"}, true}}},
        {{"[WORDS]..."}, {{{}, true}, {{"a", "b"}, true}}},
        {{"all", "MODULE"}, {{{"all"}, true}, {{"x"}, true}, {{}, false}}},
        {{"comp|pin|sig [PATTERN]"}, {{{"pin"}, true}, {{"sig", "a*"}, true}, {{"pins"}, false}}},
        {{"[-v] NAME VALUE [PERIODS]"}, {{{"-v", "a", "1"}, true}, {{"a", "1"}, true}, {{"a", "1", "5"}, true},
                                         {{"-v", "a", "1", "5"}, true}, {{"a"}, false}}},
        {{""}, {{{}, true}, {{"x"}, false}}},
    };
    for (const auto &[forms, rows] : cases) {
        halsim::CommandTable table;
        // The command has no handler, which does no harm here because check looks only at the
        // forms and the words.
        table.add({"cmd", forms, "", nullptr});
        for (const auto &[words, fits] : rows) {
            // The result is empty when the words fit and otherwise holds the reason, hence the
            // negation in the comparison below.
            auto why = halsim::CommandTable::check(*table.find("cmd"), words);
            EXPECT_EQ(!why.has_value(), fits) << forms[0] << " with " << words.size() << " words: " << why.value_or("");
        }
    }
}

// A word that matches none of the alternatives is named in the message, while a wrong count gets a
// general one. Both end with the usage, made of the command's name and its form.
TEST(CommandTable, ExplainsWhyWordsDoNotFit)
{
    halsim::CommandTable table;
    table.add({"list", {"comp|pin [PATTERN]"}, "", nullptr});
    const auto &e = *table.find("list");
    EXPECT_EQ(halsim::CommandTable::check(e, {"pins"}).value(),
              "unexpected word 'pins' (usage: list comp|pin [PATTERN])");
    EXPECT_EQ(halsim::CommandTable::check(e, {}).value(), "wrong number of words (usage: list comp|pin [PATTERN])");
}

TEST(CommandTable, ALaterGroupReplacesACommand)
{
    halsim::CommandTable table;
    table.add({"kins", {"[WORDS]..."}, "old", nullptr});
    table.add({"kins", {"type"}, "new", nullptr});
    // The second add takes the place of the first entry instead of standing beside it, so a lookup
    // cannot return the old command.
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(table.find("kins")->command.help, "new");
}

// Each call to complete builds a new shell on the fixture's host, so the candidates depend on what
// the test has loaded and linked there, not on earlier completions.
class Completion : public ShellTest {
protected:
    Words complete(const std::string &line)
    {
        std::ostringstream out, err;
        halsim::Shell shell(host, out, err);
        return shell.complete(line).candidates;
    }
};

// setp is offered what it can write, sets what no pin drives.
TEST_F(Completion, OnlyWhatCanBeWritten)
{
    load("halt_keeper", {"count=2"});
    load("test_params");
    // This signal is linked to an output pin, which drives it, so sets must not offer it. The next
    // one has only an input pin and remains free to set.
    host.net("drive", {"halt-keeper.0.ok-out"});
    host.net("free", {"halt-keeper.1.ok-in"});
    // ok-in of instance 1 is missing here because it now takes its value from the signal free. The
    // output pins are missing as well, since only their component writes them.
    EXPECT_EQ(complete("setp halt-keeper.1."), (Words{"halt-keeper.1.fault-in0", "halt-keeper.1.fault-in1",
                                                      "halt-keeper.1.fault-in2", "halt-keeper.1.reset"}));
    EXPECT_EQ(complete("setp halt-keeper.0.ok"), (Words{"halt-keeper.0.ok-in"}));
    EXPECT_EQ(complete("setp test-params."), (Words{"test-params.gain"}));
    EXPECT_EQ(complete("sets "), (Words{"free"}));
    // Reading has no such limit, so the driven signal is offered too.
    EXPECT_EQ(complete("gets "), (Words{"drive", "free"}));
}

TEST_F(Completion, CommandsAndNamesFromTheTable)
{
    load("halt_keeper");
    // The thread exists so that addf has a name to offer for its second word.
    host.newthread("servo", 1000000, false);
    EXPECT_EQ(complete("se"), (Words{"setp", "sets"}));
    // Unlike setp, getp also offers the output pin.
    EXPECT_EQ(complete("getp halt-keeper.0.ok"), (Words{"halt-keeper.0.ok-in", "halt-keeper.0.ok-out"}));
    EXPECT_EQ(complete("list s"), (Words{"sig"}));
    EXPECT_EQ(complete("addf halt-keeper.0 "), (Words{"servo"}));
    EXPECT_EQ(complete("newthread t 1000 n"), (Words{"nofp"}));
    EXPECT_EQ(complete("load halt_"), (Words{"halt_keeper"}));
    EXPECT_EQ(complete("inject hal_p"), (Words{"hal_param_new", "hal_pin_new"}));
    EXPECT_EQ(complete("help expect"), (Words{"expect", "expect-expr", "expect-messages"}));
    // An unknown command gives no candidates, and neither does a position beyond the last word a
    // command takes, as with the third word of getp below.
    EXPECT_TRUE(complete("nosuch ").empty());
    EXPECT_TRUE(complete("getp a b ").empty());

    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    // For a path the shell sets a flag instead of listing candidates, which leaves completing file
    // names to the caller.
    EXPECT_TRUE(shell.complete("source ").files);
}

} // namespace
