// The expression language of explore's properties: names of pins,
// parameters and signals, numbers, TRUE and FALSE, comparisons
// == != < <= > >=, ! && || and parentheses, as in C. Every value is read as a
// number (bits as 0 and 1); a value is true when it is not 0.
#ifndef HALSIM_EXPLORE_EXPR_H
#define HALSIM_EXPLORE_EXPR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halhost/snapshot.h"

namespace halsim {

class Expr {
public:
    // Resolves each name to where its value is stored. Throws
    // halhost::Error naming the word at fault and the expression.
    using Resolve = std::function<halhost::ValueRef(const std::string &name)>;
    // The near spellings of a name that resolves to nothing, as the error's
    // last words (" (did you mean 'x'?)"), or empty.
    using Suggest = std::function<std::string(const std::string &name)>;
    static Expr parse(const std::string &text, const Resolve &resolve, const Suggest &suggest = {});

    // Reads the values where they are stored now; no allocation.
    bool holds() const;
    const std::string &text() const { return text_; }
    // The names it reads, in order of first use.
    const std::vector<std::string> &names() const { return names_; }
    // The plain name when the expression is one bit name and nothing more.
    std::string bare_name() const;

    enum class Op : std::uint8_t { Number, Value, Not, And, Or, Eq, Ne, Lt, Le, Gt, Ge };
    struct Node {
        Op op;
        halhost::Type type; // Value
        int a, b;           // operands: node indices
        double number;
        const void *addr;
    };

private:
    double eval(int node) const;

    std::string text_;
    std::vector<Node> nodes_; // the root is the last
    std::vector<std::string> names_;
};

} // namespace halsim

#endif
