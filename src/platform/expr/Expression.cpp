/*
 * Turns formula text into a tree of nodes and computes it over an array of doubles, one slot for
 * each distinct variable name. A recursive-descent parser builds the tree and numbers the slots,
 * and the resulting Expression keeps both and is not changed by evaluation. An evaluation fills a
 * fresh slot array with inputs, walks the tree, which may itself write to slots, and reads the
 * outputs from the same array. Failures travel as exceptions inside the parser and the evaluator
 * and become Error codes at the edge, in parse and run.
 */
#include "platform/expr/Expression.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace Expr {

// One struct serves all kinds, and kind decides which fields count: number for Number and
// Constant, slot for Variable, Assign and Ref, op for Unary and Binary, name for Call. Children
// are owned through args in source order, and the evaluator relies on their positions.
struct Expression::Node {
    enum Kind { Number, Variable, Constant, Assign, Unary, Binary, Call, Ref } kind;
    double number = 0.0;
    size_t slot = 0;
    char op = 0;
    std::string name;
    std::vector<std::unique_ptr<Node>> args;
    // Height of the subtree, 1 for a leaf. It is maintained by withChild, so children must be
    // attached through that function and not pushed into args directly.
    int depth = 1;
};

namespace {

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kE = 2.71828182845904523536;
// Nesting beyond this is refused so that hostile text cannot exhaust the stack, neither while
// parsing nor while evaluating or freeing the tree.
constexpr int kMaxDepth = 256;

// The parser checks argument counts against these bounds, which is what lets the evaluator index
// its arguments without checking again.
struct FunctionInfo {
    int minArgs;
    int maxArgs;  // -1: any number
};

// Names are matched with their case, so "Sin" is unknown. A name added here also needs a branch in
// Evaluator::call, or it parses and then fails with UnknownFunction when evaluated.
const std::map<std::string, FunctionInfo>& functions() {
    static const std::map<std::string, FunctionInfo> table = {
        {"abs", {1, 1}},      {"mod", {2, 2}},       {"ipart", {1, 1}}, {"fpart", {1, 1}},
        {"min", {1, -1}},     {"max", {1, -1}},      {"sqrt", {1, 1}},  {"sin", {1, 1}},
        {"cos", {1, 1}},      {"tan", {1, 1}},       {"sinh", {1, 1}},  {"cosh", {1, 1}},
        {"tanh", {1, 1}},     {"asin", {1, 1}},      {"acos", {1, 1}},  {"atan", {1, 1}},
        {"atan2", {2, 2}},    {"log", {1, 1}},       {"ln", {1, 1}},    {"exp", {1, 1}},
        {"logn", {2, 2}},     {"ceil", {1, 1}},      {"floor", {1, 1}}, {"rand", {0, 1}},
        {"random", {2, 3}},   {"randomize", {0, 1}}, {"deg", {1, 1}},   {"rad", {1, 1}},
        {"rect2pol", {4, 4}}, {"pol2rect", {4, 4}},  {"if", {2, 3}},    {"select", {3, 4}},
        {"equal", {2, 2}},    {"above", {2, 2}},     {"below", {2, 2}}, {"clip", {3, 3}},
        {"clamp", {3, 3}},    {"rescale", {5, 5}},   {"poly", {2, -1}}, {"and", {2, 2}},
        {"or", {2, 2}},       {"not", {1, 1}},
    };
    return table;
}

// Thrown from any depth of the parser and caught in Expression::parse. The nodes built so far are
// held by unique_ptr and are freed as the stack unwinds.
struct ParseFailure {
    Error error;
};

// Takes ownership of both nodes and hands the parent back. The height is checked here because a
// chain such as 1+1+1 is parsed by a loop and adds no recursion, yet each operator makes the tree
// one level higher: 256 operands pass and 257 are refused.
NodePtr withChild(NodePtr parent, NodePtr child) {
    parent->depth = std::max(parent->depth, child->depth + 1);
    if (parent->depth > kMaxDepth) throw ParseFailure{Error::SyntaxError};
    parent->args.push_back(std::move(child));
    return parent;
}

// One method per level of precedence, from loosest to tightest: assignment, additive,
// multiplicative, unary, power, primary. The depth argument limits recursion that the tree height
// does not show, such as nested parentheses, which leave no node. The parser serves a single text:
// parseAll first, then takeSlots.
class Parser {
public:
    explicit Parser(const std::string& text) : mText(text) {}

    NodePtr parseAll() {
        skipBlanks();
        if (mPos == mText.size()) throw ParseFailure{Error::EmptyExpression};
        NodePtr root = assignment(0);
        skipBlanks();
        // Anything left after a complete expression is an error, so "1 2" is refused instead of
        // being read as 1.
        if (mPos != mText.size()) throw ParseFailure{Error::SyntaxError};
        return root;
    }

    // Moves the names out, so it must come after parseAll and can give them only once.
    std::vector<std::string> takeSlots() { return std::move(mSlots); }

private:
    void skipBlanks() {
        // bound: one pass over the text, each step a byte
        while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) ++mPos;
    }
    // Skips blanks even when the answer is false, but does not consume the character. After a true
    // answer mPos stands on c, which is why callers may take mText[mPos++] as the operator.
    bool peek(char c) {
        skipBlanks();
        return mPos < mText.size() && mText[mPos] == c;
    }
    void expect(char c) {
        if (!peek(c)) throw ParseFailure{Error::SyntaxError};
        ++mPos;
    }
    static bool identStart(char c) {
        // The cast is needed because the character functions are undefined for negative char
        // values, which bytes above 127 can be.
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
    }
    static bool identChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    }
    // Callers check identStart first. Without that check the name could be empty or begin with a
    // digit.
    std::string identifier() {
        size_t start = mPos;
        // bound: one pass over the text, each step a byte
        while (mPos < mText.size() && identChar(mText[mPos])) ++mPos;
        return mText.substr(start, mPos - start);
    }
    // By a map: a text may name thousands of variables.
    size_t slotOf(const std::string& name) {
        // Slots are numbered by first appearance, and the same name always gives the same slot. In
        // "b=a+b" the target is registered before the right side is parsed, so b is 0 and a is 1.
        auto it = mSlotIndex.find(name);
        if (it != mSlotIndex.end()) return it->second;
        mSlots.push_back(name);
        mSlotIndex.emplace(name, mSlots.size() - 1);
        return mSlots.size() - 1;
    }
    // Only these exact spellings are constants; "e" and "pi" are ordinary variables.
    static bool isConstant(const std::string& name) { return name == "E" || name == "PI"; }

    NodePtr assignment(int depth) {
        if (depth > kMaxDepth) throw ParseFailure{Error::SyntaxError};
        skipBlanks();
        // Whether a name starts an assignment shows only at the character after it, so the
        // position is saved and restored when no '=' follows. The slot is registered only once '='
        // has been seen, so going back leaves nothing behind.
        size_t save = mPos;
        if (mPos < mText.size() && identStart(mText[mPos])) {
            std::string name = identifier();
            skipBlanks();
            if (mPos < mText.size() && mText[mPos] == '=') {
                if (isConstant(name)) throw ParseFailure{Error::ConstantAssignment};
                ++mPos;
                auto node = std::make_unique<Node>();
                node->kind = Node::Assign;
                // The right side is itself an assignment, so "a=b=3" groups from the right and
                // sets both variables to 3.
                node->slot = slotOf(name);
                // bound: depth at most kMaxDepth (256), each level a byte of the text
                return withChild(std::move(node), assignment(depth + 1));
            }
            mPos = save;
        }
        return additive(depth + 1);
    }

    // Left goes in before right, giving args[0] and args[1] the meaning the evaluator expects for
    // '-', '/' and '^'.
    NodePtr binary(char op, NodePtr left, NodePtr right) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Binary;
        node->op = op;
        node = withChild(std::move(node), std::move(left));
        return withChild(std::move(node), std::move(right));
    }

    NodePtr additive(int depth) {
        // Folding each new operand onto the tree so far groups from the left: 8-3-2 is (8-3)-2 =
        // 3.
        NodePtr left = multiplicative(depth);
        // bound: one operand parsed a step, each a byte of the text or more
        while (peek('+') || peek('-')) {
            char op = mText[mPos++];
            left = binary(op, std::move(left), multiplicative(depth));
        }
        return left;
    }

    NodePtr multiplicative(int depth) {
        // Groups from the left as well, so 8/4*2 is (8/4)*2 = 4.
        NodePtr left = unary(depth);
        // bound: one operand parsed a step, each a byte of the text or more
        while (peek('*') || peek('/')) {
            char op = mText[mPos++];
            left = binary(op, std::move(left), unary(depth));
        }
        return left;
    }

    // A sign binds looser than '^', because its operand is parsed down to power: -2^2 is -(2^2) =
    // -4.
    NodePtr unary(int depth) {
        if (depth > kMaxDepth) throw ParseFailure{Error::SyntaxError};
        if (peek('-') || peek('+')) {
            char op = mText[mPos++];
            auto node = std::make_unique<Node>();
            node->kind = Node::Unary;
            node->op = op;
            // bound: depth at most kMaxDepth (256), each level a byte of the text
            return withChild(std::move(node), unary(depth + 1));
        }
        return power(depth);
    }

    NodePtr power(int depth) {
        NodePtr base = primary(depth);
        if (peek('^')) {
            ++mPos;
            // The exponent goes back to unary, which allows a sign, as in 2^-1 = 0.5, and groups
            // from the right: 2^3^2 is 2^9 = 512. Raising depth lets the check in unary stop a
            // long chain of powers.
            return binary('^', std::move(base), unary(depth + 1));
        }
        return base;
    }

    NodePtr primary(int depth) {
        skipBlanks();
        if (mPos >= mText.size()) throw ParseFailure{Error::SyntaxError};
        char c = mText[mPos];
        if (c == '(') {
            ++mPos;
            // Parentheses accept a full assignment, so "(a=2)+a" is valid. Two levels of depth are
            // used for each pair, one here and one on entering additive.
            NodePtr inner = assignment(depth + 1);
            expect(')');
            return inner;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
        if (identStart(c)) {
            std::string name = identifier();
            // The '(' is tested before the constants, so "PI(2)" is taken as a call and refused as
            // an unknown function. Blanks between name and parenthesis are allowed.
            if (peek('(')) return call(name, depth);
            auto node = std::make_unique<Node>();
            if (isConstant(name)) {
                node->kind = Node::Constant;
                node->number = name == "E" ? kE : kPi;
            } else {
                node->kind = Node::Variable;
                node->slot = slotOf(name);
            }
            return node;
        }
        throw ParseFailure{Error::SyntaxError};
    }

    // The scan settles how far the number reaches and strtod converts just that piece. Signs are
    // left to unary, and "1.2.3" stops after 1.2, leaving ".3" to be refused later.
    NodePtr number() {
        size_t start = mPos;
        // bound: one pass over the text, each step a byte
        while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) ++mPos;
        if (mPos < mText.size() && mText[mPos] == '.') {
            ++mPos;
            // bound: one pass over the text, each step a byte
            while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos])))
                ++mPos;
        }
        // "5." and ".5" are numbers, but a lone point has no digit.
        if (mPos - start == 1 && mText[start] == '.') throw ParseFailure{Error::SyntaxError};
        // An exponent is taken only when a digit follows the letter and its optional sign;
        // otherwise the position returns to the letter.
        if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
            size_t save = mPos++;
            if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
            if (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) {
                // bound: one pass over the text, each step a byte
                while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos])))
                    ++mPos;
            } else {
                mPos = save;  // "2E" is 2 followed by the constant E: a syntax error later
            }
        }
        auto node = std::make_unique<Node>();
        node->kind = Node::Number;
        node->number = std::strtod(mText.substr(start, mPos - start).c_str(), nullptr);
        return node;
    }

    // The arguments are parsed before the name is looked up, so a syntax error inside them is
    // reported ahead of an unknown function.
    NodePtr call(const std::string& name, int depth) {
        expect('(');
        auto node = std::make_unique<Node>();
        node->kind = Node::Call;
        node->name = name;
        if (!peek(')')) {
            // bound: one argument parsed a step, each a byte of the text or more
            do {
                // '&' passes a variable's slot instead of its value, for functions that write
                // results. The name gets a slot even if it appears nowhere else in the text, so it
                // can be asked for as an output.
                if (peek('&')) {
                    ++mPos;
                    skipBlanks();
                    if (mPos >= mText.size() || !identStart(mText[mPos]))
                        throw ParseFailure{Error::SyntaxError};
                    std::string var = identifier();
                    if (isConstant(var)) throw ParseFailure{Error::ConstantAssignment};
                    auto ref = std::make_unique<Node>();
                    ref->kind = Node::Ref;
                    ref->slot = slotOf(var);
                    node = withChild(std::move(node), std::move(ref));
                } else {
                    // After a comma another argument must follow: in "max(1,)" the ')' reaches
                    // primary and is a syntax error.
                    node = withChild(std::move(node), assignment(depth + 1));
                }
            } while (peek(',') && ++mPos);
        }
        expect(')');
        auto it = functions().find(name);
        if (it == functions().end()) throw ParseFailure{Error::UnknownFunction};
        int n = static_cast<int>(node->args.size());
        if (n < it->second.minArgs || (it->second.maxArgs >= 0 && n > it->second.maxArgs))
            throw ParseFailure{Error::BadArgumentCount};
        return node;
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& mText;
    size_t mPos = 0;
    std::vector<std::string> mSlots;
    std::map<std::string, size_t> mSlotIndex;
};

// Thrown while the tree is evaluated and caught in Expression::run.
struct EvalFailure {
    Error error;
};

// Works directly on the caller's array, which must have an element for each slot named in the
// tree. Writes take effect at once and are seen by whatever is evaluated later in the same run.
class Evaluator {
public:
    explicit Evaluator(double* slots) : mSlots(slots) {}

    double eval(const Node& n) {
        switch (n.kind) {
            case Node::Number:
            case Node::Constant:
                return n.number;
            case Node::Variable:
                return mSlots[n.slot];
            case Node::Ref:
                // A '&' argument has no value. The parser accepts it in any call, so "sin(&x)" is
                // refused here, at evaluation.
                throw EvalFailure{Error::SyntaxError};
            // The slot is written only after the right side has succeeded, and the stored value is
            // also the result, which makes chained assignments work.
            case Node::Assign:
                // bound: one call per node of the tree, counted in cost()
                return mSlots[n.slot] = eval(*n.args[0]);
            case Node::Unary: {
                // bound: one call per node of the tree, counted in cost()
                double v = eval(*n.args[0]);
                return n.op == '-' ? -v : v;
            }
            case Node::Binary:
                return binary(n);
            case Node::Call:
                return call(n);
        }
        return 0.0;
    }

private:
    // Reports a result outside the real numbers as an error, for example sqrt(-1) or (-8)^0.5.
    // Infinity passes.
    static double checked(double v) {
        if (std::isnan(v)) throw EvalFailure{Error::MathError};
        return v;
    }

    double binary(const Node& n) {
        // Separate statements fix the order from left to right, which matters when the left
        // operand assigns: "(a=2)+a" gives 4.
        double a = eval(*n.args[0]);
        double b = eval(*n.args[1]);
        switch (n.op) {
            case '+':
                return a + b;
            case '-':
                return a - b;
            case '*':
                return a * b;
            case '/':
                if (b == 0.0) throw EvalFailure{Error::DivideByZero};
                return a / b;
            case '^':
                return checked(std::pow(a, b));
        }
        return 0.0;
    }

    // Returns the slot itself so that the caller can assign to it. A plain variable without '&' is
    // refused.
    double& ref(const Node& n) {
        if (n.kind != Node::Ref) throw EvalFailure{Error::SyntaxError};
        return mSlots[n.slot];
    }

    std::mt19937_64& random() {
        // Per thread, so that evaluations on different threads share nothing.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return engine;
    }

    double call(const Node& n) {
        const std::string& f = n.name;
        const auto& a = n.args;
        // An argument is evaluated when arg is called, and again at each further call, so its
        // assignments take effect then. A branch should therefore fetch each argument at most
        // once, in the order wanted.
        auto arg = [&](size_t i) { return eval(*a[i]); };
        if (f == "if") {
            // Only the chosen branch is evaluated: "if(b, 1/b)" with b = 0 gives 0 and no division
            // error.
            if (arg(0) != 0.0) return arg(1);
            return a.size() > 2 ? arg(2) : 0.0;
        }
        if (f == "select") {
            // With three arguments the sign chooses between negative and the rest; with four,
            // between negative, zero and positive. select(0,10,20,30) gives 20 and
            // select(5,10,20,30) gives 30.
            double c = arg(0);
            if (c < 0) return arg(1);
            if (a.size() == 3) return arg(2);
            return c == 0 ? arg(2) : arg(3);
        }
        if (f == "rand") {
            double v = std::uniform_real_distribution<double>(0.0, 1.0)(random());
            return v;
        }
        if (f == "random") {
            double lo = arg(0), hi = arg(1);
            return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(random());
        }
        if (f == "randomize") {
            random().seed(
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
            return 0.0;
        }
        if (f == "rect2pol") {
            // Both inputs are read before either result is written, so the same variables can
            // serve as input and output. 3 and 4 give the distance 5 and an angle of about 0.927
            // radians.
            double x = arg(0), y = arg(1);
            double d = std::hypot(x, y), t = std::atan2(y, x);
            ref(*a[2]) = d;
            ref(*a[3]) = t;
            return d;
        }
        if (f == "pol2rect") {
            // The reverse conversion, with the angle in radians; x is both stored and returned.
            double d = arg(0), t = arg(1);
            double x = d * std::cos(t), y = d * std::sin(t);
            ref(*a[2]) = x;
            ref(*a[3]) = y;
            return x;
        }
        if (f == "min" || f == "max") {
            double r = arg(0);
            // bound: the call's arguments, nodes counted in cost()
            for (size_t i = 1; i < a.size(); ++i)
                r = f == "min" ? std::min(r, arg(i)) : std::max(r, arg(i));
            return r;
        }
        if (f == "poly") {
            // Horner's scheme, highest coefficient first: poly(2,3,4,5) goes 3, then 3*2+4 = 10,
            // then 10*2+5 = 25.
            double x = arg(0), r = 0.0;
            // bound: the call's arguments, nodes counted in cost()
            for (size_t i = 1; i < a.size(); ++i) r = r * x + arg(i);
            return r;
        }
        if (f == "rescale") {
            double p = arg(0), o1 = arg(1), o2 = arg(2), n1 = arg(3), n2 = arg(4);
            // An old range without width has no scale. Otherwise the mapping is linear and not
            // limited to the new range: rescale(5,0,10,100,200) is 150, and 20 in place of 5 gives
            // 300.
            if (o2 == o1) throw EvalFailure{Error::DivideByZero};
            return n1 + (p - o1) * (n2 - n1) / (o2 - o1);
        }
        if (f == "clip" || f == "clamp") {
            double v = arg(0), lo = arg(1), hi = arg(2);
            // The upper limit is applied first, so lo wins if the limits are crossed.
            if (f == "clip") return std::max(lo, std::min(hi, v));
            // clamp wraps around the range
            double width = hi - lo;
            // Must precede fmod, which gives NaN for a zero divisor.
            if (width == 0.0) return lo;
            // fmod keeps the sign of its first operand, so a negative remainder is moved up by one
            // width: clamp(-10,0,360) gives 350. The upper end itself wraps to lo, so 360 gives 0.
            double r = std::fmod(v - lo, width);
            if (r < 0) r += width;
            return lo + r;
        }
        if (a.size() == 2) {
            // Both operands are evaluated before the name is examined, so "and" and "or" do not
            // stop early: "and(0,1/0)" is a division error.
            double x = arg(0), y = arg(1);
            if (f == "mod") {
                if (y == 0.0) throw EvalFailure{Error::DivideByZero};
                return std::fmod(x, y);
            }
            if (f == "atan2") return std::atan2(x, y);
            if (f == "logn") {
                // The second argument is the base, as in logn(8,2) = 3. Base 1 is excluded because
                // its logarithm, the divisor, is 0.
                if (x <= 0 || y <= 0 || y == 1) throw EvalFailure{Error::MathError};
                return std::log(x) / std::log(y);
            }
            if (f == "equal") return x == y ? 1.0 : 0.0;
            if (f == "above") return x > y ? 1.0 : 0.0;
            if (f == "below") return x < y ? 1.0 : 0.0;
            if (f == "and") return x != 0 && y != 0 ? 1.0 : 0.0;
            if (f == "or") return x != 0 || y != 0 ? 1.0 : 0.0;
        }
        // Names that reach this point take one argument, and branches for other counts must return
        // above it.
        double x = arg(0);
        if (f == "abs") return std::fabs(x);
        if (f == "ipart") return std::trunc(x);
        // Truncation goes towards zero, so -2.5 splits into -2 and -0.5, and the two parts add up
        // to the input.
        if (f == "fpart") return x - std::trunc(x);
        if (f == "sqrt") return checked(std::sqrt(x));
        if (f == "sin") return std::sin(x);
        if (f == "cos") return std::cos(x);
        if (f == "tan") return std::tan(x);
        if (f == "sinh") return std::sinh(x);
        if (f == "cosh") return std::cosh(x);
        if (f == "tanh") return std::tanh(x);
        if (f == "asin") return checked(std::asin(x));
        if (f == "acos") return checked(std::acos(x));
        if (f == "atan") return std::atan(x);
        if (f == "log" || f == "ln") {
            // Tested beforehand because the logarithm of 0 is minus infinity, which the NaN check
            // would let through.
            if (x <= 0) throw EvalFailure{Error::MathError};
            return f == "log" ? std::log10(x) : std::log(x);
        }
        if (f == "exp") return std::exp(x);
        if (f == "ceil") return std::ceil(x);
        if (f == "floor") return std::floor(x);
        if (f == "deg") return x * 180.0 / kPi;
        if (f == "rad") return x * kPi / 180.0;
        if (f == "not") return x == 0 ? 1.0 : 0.0;
        throw EvalFailure{Error::UnknownFunction};
    }

    double* mSlots;
};

}  // namespace

namespace {

// Counts the node itself and everything below it: "a+1" has three nodes.
size_t countNodes(const Node& n) {
    size_t count = 1;
    // Nesting is at most kMaxDepth (256) levels, refused when parsed.
    // bound: one call per node, each made from a byte or more of the text
    for (const auto& a : n.args) count += countNodes(*a);
    return count;
}

}  // namespace

Expression::Expression(std::vector<std::string> slots, std::unique_ptr<Node> root)
    : mSlots(std::move(slots)), mRoot(std::move(root)) {
    // Reads the members, since the parameters have been moved from. The cost is slots plus nodes,
    // so "a+1" costs 1 + 3 = 4.
    mCost = mSlots.size() + (mRoot ? countNodes(*mRoot) : 0);
}

// Defined here because destroying the unique_ptr needs the complete Node type.
Expression::~Expression() = default;

Error Expression::parse(const std::string& text, std::shared_ptr<const Expression>& out) {
    try {
        Parser parser(text);
        NodePtr root = parser.parseAll();
        // The slots are taken after parseAll has filled them. The caller's pointer is assigned
        // only on success, so a failed parse leaves its old value in place.
        out = std::make_shared<const Expression>(parser.takeSlots(), std::move(root));
        return Error::None;
    } catch (const ParseFailure& failure) {
        return failure.error;
    }
}

Expression::Result Expression::evaluate(const std::vector<std::pair<std::string, double>>& inputs,
                                        const std::vector<std::string>& outputs) const {
    // Variables without an input start at 0. Input names the text does not use are ignored, and of
    // a repeated name the last value counts.
    std::vector<double> slots(mSlots.size(), 0.0);
    // bound: the inputs given, each found among the slots counted in cost()
    for (const auto& [name, value] : inputs) {
        size_t at = slot(name);
        if (at != kNoSlot) slots[at] = value;
    }
    Result result;
    result.error = run(slots.data(), result.value);
    // bound: the outputs asked for, each found among the slots counted in cost()
    for (const auto& name : outputs) {
        size_t at = slot(name);
        // Outputs follow the order asked for, with 0 for unknown names. They are read even after
        // an error and then show what was written before it. For "y=x*2" with x = 3, output y is
        // 6.
        result.outputs.push_back(at == kNoSlot ? 0.0 : slots[at]);
    }
    return result;
}

size_t Expression::slot(const std::string& name) const {
    auto it = std::find(mSlots.begin(), mSlots.end(), name);
    return it == mSlots.end() ? kNoSlot : static_cast<size_t>(it - mSlots.begin());
}

// The same evaluation for one input and one output given by index, so no names are searched. An
// input index beyond the slots is ignored and such an output gives 0.
Error Expression::evaluateSlots(size_t input, double value, size_t output, double& out) const {
    // A modifier names a variable or two: their slots live on the stack.
    constexpr size_t kInline = 8;
    double inline_[kInline];
    std::vector<double> more;
    double* slots = inline_;
    // Up to eight slots need no heap allocation; beyond that the vector holds them and must live
    // until the output has been read.
    if (mSlots.size() > kInline) {
        more.assign(mSlots.size(), 0.0);
        slots = more.data();
    } else {
        std::fill(inline_, inline_ + kInline, 0.0);
    }
    if (input < mSlots.size()) slots[input] = value;
    double ignored = 0.0;
    Error error = run(slots, ignored);
    out = output < mSlots.size() ? slots[output] : 0.0;
    return error;
}

// Turns an evaluation failure into an error code with value 0. Slots already assigned are not
// rolled back. The root must not be null, and parse always supplies one.
Error Expression::run(double* slots, double& value) const {
    try {
        Evaluator evaluator(slots);
        value = evaluator.eval(*mRoot);
        return Error::None;
    } catch (const EvalFailure& failure) {
        value = 0.0;
        return failure.error;
    }
}

}  // namespace Expr
