/*
 * Turns the text of a property into a flat vector of nodes and evaluates it against live memory.
 * Expr::parse cuts the text into tokens, and a recursive descent parser appends a node only after
 * the nodes of its operands, so the root ends up last. Names are resolved to addresses once,
 * during parsing; holds() then walks down from the root and loads the current values through those
 * addresses. The storage behind the names must therefore outlive the expression. Bad text ends in
 * a halhost::Error, and no half-built expression gets out.
 */
#include "explore/explore_expr.h"

#include "halhost/value.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace halsim {

namespace {

using halhost::quoted;

using halhost::Error;
using Op = Expr::Op;

struct Token {
    std::string text;
    enum Kind { Name, Number, Symbol, End } kind;
};

// The casts matter: the ctype functions are undefined for a negative char, which a non-ASCII byte
// may be.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// Since '-' and '.' belong to names, a-b is one name and not a subtraction.
bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == ':';
}
// Letters are let in so that 12abc stays one word and is refused whole as a number, rather than
// splitting into 12 and abc.
bool number_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
}

// The closing End token is not counted, so exactly 1000 tokens still pass.
constexpr std::size_t max_tokens = 1000;

std::vector<Token> tokens(const std::string &text)
{
    std::vector<Token> out;
    // The first match wins, so the two-character operators must come before their prefixes; with
    // "<" ahead of "<=", a <= b would split into "<" and a stray "=".
    static const char *const symbols[] = {"&&", "||", "==", "!=", "<=", ">=", "<", ">", "!", "(", ")"};
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        Token::Kind kind = Token::Symbol;
        if (name_start(c)) {
            while (j < text.size() && name_char(text[j]))
                ++j;
            kind = Token::Name;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                   (c == '-' && j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))) {
            // A '-' continues the number only right after an e or E: 1e-5 is one token, while 1-2
            // gives 1 and -2, which the parser then refuses because -2 follows a whole expression.
            while (j < text.size() && number_char(text[j]) && !(text[j] == '-' && text[j - 1] != 'e' && text[j - 1] != 'E'))
                ++j;
            kind = Token::Number;
        } else {
            const char *sym = nullptr;
            for (const char *s : symbols)
                if (text.compare(i, std::strlen(s), s) == 0) {
                    sym = s;
                    break;
                }
            if (!sym) {
                // Gathers the rest of the unknown run so the error shows it whole: for a => b it
                // names "=>", not just "=".
                while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && !name_char(text[j]))
                    ++j;
                throw Error("no such operator " + quoted(text.substr(i, j - i)) + " in " + quoted(text) +
                            " (the operators are ! && || == != < <= > >= and parentheses)");
            }
            j = i + std::strlen(sym);
        }
        out.push_back({text.substr(i, j - i), kind});
        i = j;
        // Parsing and evaluation recurse as deep as the expression is long.
        if (out.size() > max_tokens)
            throw Error("the expression " + quoted(text.substr(0, 40) + "...") + " has more than " +
                        std::to_string(max_tokens) + " names, numbers and operators");
    }
    // The parser relies on this End token: peek() can look ahead without a bounds check, and even
    // blank text has a front token.
    out.push_back({"", Token::End});
    return out;
}

// Recursive descent, lowest precedence first: || then && then one
// comparison (a < b < c is refused, not read as C reads it) then !.
class Parser {
public:
    Parser(const std::string &text, const Expr::Resolve &resolve, const Expr::Suggest &suggest,
           std::vector<Expr::Node> &nodes, std::vector<std::string> &names)
        : text_(text), toks_(tokens(text)), resolve_(resolve), suggest_(suggest), nodes_(nodes), names_(names)
    {
    }

    void run()
    {
        if (toks_.front().kind == Token::End)
            throw Error("the expression is empty");
        parse_or();
        if (peek().kind != Token::End)
            fail(peek().text, peek().text == ")" ? "has no '(' to close" : "follows a whole expression");
    }

private:
    const Token &peek() const { return toks_[pos_]; }
    // Only parse_primary calls this. It may step past End, but parse_primary throws at once in
    // that case, so peek() never reads beyond the vector.
    Token take() { return toks_[pos_++]; }
    bool accept(const char *symbol)
    {
        if (peek().kind == Token::Symbol && peek().text == symbol) {
            ++pos_;
            return true;
        }
        return false;
    }
    [[noreturn]] void fail(const std::string &word, const std::string &why, const std::string &hint = "") const
    {
        throw Error((word.empty() ? "the expression " + quoted(text_) + " " + why
                                  : quoted(word) + " " + why + " in " + quoted(text_)) +
                    hint);
    }

    // The index returned stays valid as the vector grows, where a pointer or reference to the node
    // would not.
    int add(Expr::Node n)
    {
        nodes_.push_back(n);
        return static_cast<int>(nodes_.size()) - 1;
    }

    // For a || b && c the nodes are a, b, c, And(1, 2), Or(0, 3): the tighter && is complete
    // before the || that uses it. Repeated operators group to the left.
    int parse_or()
    {
        int left = parse_and();
        while (accept("||"))
            left = add({Op::Or, {}, left, parse_and(), 0, nullptr});
        return left;
    }
    int parse_and()
    {
        int left = parse_cmp();
        while (accept("&&"))
            left = add({Op::And, {}, left, parse_cmp(), 0, nullptr});
        return left;
    }
    // Operands come from parse_unary, so !a == b means (!a) == b. A comparison in parentheses may
    // still be an operand, as in (a < b) == c.
    int parse_cmp()
    {
        int left = parse_unary();
        static const std::pair<const char *, Op> ops[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                           {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}};
        // The order of this table is free, since accept() compares whole tokens and "<" cannot
        // match "<=".
        for (auto [sym, op] : ops)
            if (accept(sym)) {
                left = add({op, {}, left, parse_unary(), 0, nullptr});
                for (auto [again, unused] : ops)
                    if (peek().kind == Token::Symbol && peek().text == again)
                        fail(again, "compares a comparison (write a < b && b < c)");
                break;
            }
        return left;
    }
    int parse_unary()
    {
        if (accept("!"))
            return add({Op::Not, {}, parse_unary(), 0, 0, nullptr});
        return parse_primary();
    }
    int parse_primary()
    {
        const Token t = take();
        switch (t.kind) {
        case Token::End: fail("", "ends where a name, number, TRUE, FALSE or '(' should come");
        case Token::Number: {
            double v = 0;
            auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
            // from_chars stops at the first character it can't use, so the end must be checked
            // too: 0x10 reads as 0 and stops at x, and is refused.
            if (ec != std::errc() || end != t.text.data() + t.text.size())
                fail(t.text, "is not a number");
            return add({Op::Number, {}, 0, 0, v, nullptr});
        }
        case Token::Name: {
            // Tested before the resolver is asked, so a pin spelled like one of these four words
            // can't be read. Other spellings, such as True, are looked up as names.
            if (t.text == "TRUE" || t.text == "true" || t.text == "FALSE" || t.text == "false")
                return add({Op::Number, {}, 0, 0, t.text[0] == 'T' || t.text[0] == 't' ? 1.0 : 0.0, nullptr});
            halhost::ValueRef ref{};
            try {
                ref = resolve_(t.text);
            } catch (const Error &) {
                // Replaces the resolver's own error with one that quotes the expression and adds
                // near spellings when a suggester was given.
                fail(t.text, "names no pin, parameter or signal", suggest_ ? suggest_(t.text) : "");
            }
            // A name used twice gets two Value nodes but is listed once.
            if (std::find(names_.begin(), names_.end(), t.text) == names_.end())
                names_.push_back(t.text);
            return add({Op::Value, ref.type, 0, 0, 0, ref.addr});
        }
        case Token::Symbol:
            if (t.text == "(") {
                // Parentheses leave no node of their own; they only steer the grouping, so (a)
                // parses to the same single node as a.
                int inner = parse_or();
                if (!accept(")"))
                    fail(peek().text, peek().kind == Token::End ? "" : "stands where ')' should close '('");
                return inner;
            }
            fail(t.text, "stands where a name, number, TRUE, FALSE or '(' should come");
        }
        fail(t.text, "is not understood");
    }

    const std::string &text_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    const Expr::Resolve &resolve_;
    const Expr::Suggest &suggest_;
    std::vector<Expr::Node> &nodes_;
    std::vector<std::string> &names_;
};

} // namespace

Expr Expr::parse(const std::string &text, const Resolve &resolve, const Suggest &suggest)
{
    Expr e;
    e.text_ = text;
    Parser(text, resolve, suggest, e.nodes_, e.names_).run();
    return e;
}

// Recurses through operand indices, and the token limit bounds the depth. Comparisons work on
// doubles without tolerance, and an S32 converts exactly.
double Expr::eval(int i) const
{
    const Node &n = nodes_[static_cast<std::size_t>(i)];
    switch (n.op) {
    case Op::Number: return n.number;
    case Op::Value:
        switch (n.type) {
        // The volatile reads force a fresh load at each evaluation, since the value may change
        // between calls.
        case halhost::Type::Bit: return *static_cast<const volatile bool *>(n.addr) ? 1 : 0;
        case halhost::Type::S32: return *static_cast<const volatile std::int32_t *>(n.addr);
        case halhost::Type::Float: return *static_cast<const volatile double *>(n.addr);
        }
        return 0;
    case Op::Not: return eval(n.a) == 0;
    // Short-circuits as in C: when the left side settles the result, the right side's values are
    // not read.
    case Op::And: return eval(n.a) != 0 && eval(n.b) != 0;
    case Op::Or: return eval(n.a) != 0 || eval(n.b) != 0;
    case Op::Eq: return eval(n.a) == eval(n.b);
    case Op::Ne: return eval(n.a) != eval(n.b);
    case Op::Lt: return eval(n.a) < eval(n.b);
    case Op::Le: return eval(n.a) <= eval(n.b);
    case Op::Gt: return eval(n.a) > eval(n.b);
    case Op::Ge: return eval(n.a) >= eval(n.b);
    }
    return 0;
}

// Needs an expression made by parse(), which leaves at least one node; a default-constructed Expr
// has no root to start from.
bool Expr::holds() const
{
    return eval(static_cast<int>(nodes_.size()) - 1) != 0;
}

std::string Expr::bare_name() const
{
    // A single Value node means exactly one name was recorded, so names_[0] exists. TRUE is a
    // Number node and gives the empty string, as does a name of another type.
    if (nodes_.size() == 1 && nodes_[0].op == Op::Value && nodes_[0].type == halhost::Type::Bit)
        return names_[0];
    return "";
}

} // namespace halsim
