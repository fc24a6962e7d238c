// The expression language of explore's properties, over values held here.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "explore/explore_expr.h"

namespace {

using halhost::Type;
using halsim::Expr;

// Parses expression texts with Expr::parse and checks what the resulting Expr answers. Names in a
// text are resolved by a callback from Values, which gives the type and address of one of its own
// fields, so an Expr stays tied to the Values object it was parsed against. One table covers truth
// values, one test covers evaluation after a value has changed, and a last table covers texts that
// must be refused.
struct Values {
    bool up = true, down = false;
    std::int32_t pot = 5;
    double speed = 12.5, nan = std::nan("");

    // The callback captures this, so the Values object must neither move nor die while an
    // expression parsed with it is still evaluated.
    Expr::Resolve resolve()
    {
        return [this](const std::string &name) -> halhost::ValueRef {
            // The map is built anew at each lookup; only the address of a field leaves it, so its
            // short life does no harm.
            const std::map<std::string, halhost::ValueRef> refs = {
                {"ArmUp", {Type::Bit, &up}},         {"ArmDown", {Type::Bit, &down}},
                {"sim-atc.0.pot", {Type::S32, &pot}}, {"speed", {Type::Float, &speed}},
                {"nan", {Type::Float, &nan}},
            };
            auto it = refs.find(name);
            // The error table expects "names no pin, parameter or signal" for an unknown name, so
            // the parser has to put its own words to this plain refusal.
            if (it == refs.end())
                throw halhost::Error("no such name");
            return it->second;
        };
    }
};

struct Case {
    const char *text;
    bool holds;
};

TEST(ExploreExpr, EvaluatesAsC)
{
    const Case cases[] = {
        {"ArmUp", true},
        {"!ArmUp", false},
        {"ArmUp && ArmDown", false},
        {"ArmUp || ArmDown", true},
        {"!ArmUp || !ArmDown", true},
        {"ArmUp&&!ArmDown", true},                 // no spaces needed
        {"!(ArmUp && ArmDown)", true},
        {"ArmDown || ArmUp && ArmDown", false},    // && binds tighter than ||
        {"(ArmDown || ArmUp) && ArmDown", false},
        {"(ArmDown || ArmUp) && !ArmDown", true},
        {"sim-atc.0.pot == 5", true},              // names may hold . and -
        {"sim-atc.0.pot != 5", false},
        {"sim-atc.0.pot < 5", false},
        {"sim-atc.0.pot <= 5", true},
        {"sim-atc.0.pot > 4", true},
        {"sim-atc.0.pot >= 6", false},
        {"speed > 12.25 && speed < 1.3e1", true},
        {"speed == -1", false},
        {"-2 < speed", true},
        {"ArmUp == TRUE", true},
        {"ArmDown == FALSE", true},
        {"ArmUp == 1 && ArmDown == 0", true},
        {"TRUE", true},
        {"FALSE", false},
        {"0", false},
        {"0.5", true},
        {"!!ArmUp", true},
        {"nan == nan", false},                     // a NaN equals nothing
        {"nan != nan", true},
        {"((((ArmUp))))", true},
    };
    Values v;
    for (const auto &c : cases) {
        EXPECT_EQ(Expr::parse(c.text, v.resolve()).holds(), c.holds) << c.text;
    }
}

TEST(ExploreExpr, ReadsTheValuesAsTheyAreWhenAsked)
{
    Values v;
    const Expr e = Expr::parse("ArmUp && sim-atc.0.pot == 5", v.resolve());
    EXPECT_TRUE(e.holds());
    // The same Expr must turn from true (5 == 5) to false (6 == 5) without a second parse.
    v.pot = 6;
    EXPECT_FALSE(e.holds());
    EXPECT_EQ(e.names(), (std::vector<std::string>{"ArmUp", "sim-atc.0.pot"}));
    EXPECT_EQ(Expr::parse("ArmUp", v.resolve()).bare_name(), "ArmUp");
    // An operator makes the bare name empty, even though only one name occurs in the text.
    EXPECT_EQ(Expr::parse("!ArmUp", v.resolve()).bare_name(), "");
}

struct Bad {
    const char *text;
    const char *message; // part of the error
};

TEST(ExploreExpr, ErrorsNameTheWordAtFault)
{
    const Bad cases[] = {
        {"ArmUpp && ArmDown", "'ArmUpp' names no pin, parameter or signal"},
        {"ArmUp & ArmDown", "no such operator '&'"},
        {"ArmUp && ", "ends where a name, number, TRUE, FALSE or '(' should come"},
        {"(ArmUp", "the expression '(ArmUp' "},
        {"ArmUp)", "')' has no '(' to close"},
        {"ArmUp ArmDown", "'ArmDown' follows a whole expression"},
        {"&& ArmUp", "'&&' stands where a name"},
        {"1 < sim-atc.0.pot < 9", "'<' compares a comparison"},
        {"1.2.3", "'1.2.3' is not a number"},
        {"", "the expression is empty"},
        {"ArmUp = 1", "no such operator '='"},
    };
    Values v;
    for (const auto &c : cases) {
        try {
            Expr::parse(c.text, v.resolve());
            // Reached only if the parse did not throw.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const halhost::Error &e) {
            // Looks for a part of the message, so the wording around it may change without
            // breaking the row.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
    // Four balanced levels must parse in the first table; 2000 unclosed ones must end in an Error.
    std::string deep(2000, '(');
    EXPECT_THROW(Expr::parse(deep + "ArmUp", v.resolve()), halhost::Error) << "bounded, not a stack overflow";
}

} // namespace
