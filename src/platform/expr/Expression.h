#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Expr {

// Error kinds of parsing and evaluation; the numbers are part of the interface.
enum class Error {
    None = 0,
    UnknownFunction = 3,
    BadArgumentCount = 4,
    ConstantAssignment = 5,
    DivideByZero = 7,
    MathError = 8,
    EmptyExpression = 10,
    SyntaxError = 15,
};

// An arithmetic expression parsed once and evaluated any number of times. The parsed form is
// immutable, so one expression may be evaluated from several threads at once: every
// evaluation keeps its variables to itself.
//
// Language: numbers, variables, + - * / ^ (power, right-associative), unary + and -,
// parentheses, assignment with '=' (evaluates to the assigned value), the constants E and PI,
// and the functions abs mod ipart fpart min max sqrt sin cos tan sinh cosh tanh asin acos atan
// atan2 log (base 10) ln exp logn ceil floor rand random randomize deg rad rect2pol pol2rect if
// select equal above below clip clamp rescale poly and or not. Arguments written &name are
// variables a function writes to (rand, randomize, rect2pol, pol2rect). Unknown names are
// variables starting at 0.
class Expression {
public:
    struct Result {
        Error error = Error::None;
        double value = 0.0;
        // Values of the named variables after evaluation, in the order asked for.
        std::vector<double> outputs;
    };

    // Parses `text`; on failure the error is returned and `out` stays empty.
    static Error parse(const std::string& text, std::shared_ptr<const Expression>& out);

    // Evaluates with the given variables set; `outputs` names variables to report afterwards.
    Result evaluate(const std::vector<std::pair<std::string, double>>& inputs,
                    const std::vector<std::string>& outputs = {}) const;

    // The slot of the variable `name`, or kNoSlot when the expression has none of that name.
    static constexpr size_t kNoSlot = static_cast<size_t>(-1);
    size_t slot(const std::string& name) const;

    // What evaluate gives for one input and one output, by their slots (kNoSlot for none: no
    // input set, an output of 0), with no allocation for an expression of a few variables: a
    // modifier runs once per value of a message. `out` is the output's value afterwards.
    Error evaluateSlots(size_t input, double value, size_t output, double& out) const;

    // What one evaluation may cost at most: the nodes of the tree and the variable slots it
    // sets, each visited no more than once.
    size_t cost() const { return mCost; }

    struct Node;

    Expression(std::vector<std::string> slots, std::unique_ptr<Node> root);
    ~Expression();

private:
    // Evaluates the tree over `slots`, one a variable.
    Error run(double* slots, double& value) const;

    std::vector<std::string> mSlots;  // variable names; a slot index stands for each
    std::unique_ptr<Node> mRoot;
    size_t mCost = 0;
};

}  // namespace Expr
