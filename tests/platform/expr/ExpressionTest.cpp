/*
 * Checks a formula language by parsing short texts and evaluating them against known values and
 * errors. The table tests go through one helper that folds parse errors and evaluation errors into
 * a single result, so a row need not say at which stage it fails. The later tests keep the parsed
 * expression and evaluate it repeatedly, from several threads and through slots as well as names.
 * They rest on a parsed expression being constant: variables live in the single evaluation, not in
 * the expression.
 */
#include "platform/expr/Expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

using Expr::Error;
using Expr::Expression;

namespace {

// Sets x even for texts that do not use it. A parse failure returns value 0.0 and no outputs,
// without evaluating, since there may be no expression to call.
Expression::Result run(const std::string& text, double x = 0.0) {
    std::shared_ptr<const Expression> e;
    Error error = Expression::parse(text, e);
    if (error != Error::None) return Expression::Result{error, 0.0, {}};
    return e->evaluate({{"x", x}});
}

}  // namespace

TEST(ExpressionTest, EvaluatesTheLanguage) {
    // The rows pin down precedence and argument order. -2^2 is -(2^2) = -4, and 2^3^2 is 2^(3^2) =
    // 512. poly takes the highest power first: poly(2, 1, 0, 3) is 1*4 + 0*2 + 3 = 7. The select
    // row gives 1 + 2*10 + 3*100 = 321, one digit for each sign of the selector.
    struct Case {
        const char* text;
        double x;
        double expected;
    } cases[] = {
        {"x/10", 123, 12.3},
        {"res=x*10", 12.3, 123},
        {"-2^2", 0, -4},
        {"2^3^2", 0, 512},
        {"1+2*3-4/2", 0, 5},
        {"(1+2)*3", 0, 9},
        {"log(1000)", 0, 3},  // base 10
        {"ln(E)", 0, 1},
        {"logn(8, 2)", 0, 3},
        {"mod(7, 3) + ipart(-2.5) + fpart(2.25)", 0, 1 - 2 + 0.25},
        {"min(3, x, 5) + max(1, 2)", -1, 1},
        {"abs(-3) + sqrt(16) + floor(1.5) + ceil(1.5)", 0, 10},
        {"deg(PI) + rad(180)", 0, 180 + M_PI},
        {"atan2(1, 1)", 0, M_PI / 4},
        {"if(x, 1, 2) + if(0, 1, 2)", 1, 3},
        {"select(-1, 1, 2, 3) + select(0, 1, 2, 3) * 10 + select(5, 1, 2, 3) * 100", 0, 321},
        {"equal(2, 2) + above(3, 2) * 2 + below(3, 2) * 4", 0, 3},
        {"clip(12, 0, 10) + clamp(12, 0, 10)", 0, 12},
        {"rescale(5, 0, 10, 0, 100)", 0, 50},
        {"poly(2, 1, 0, 3)", 0, 7},
        {"and(1, 0) + or(1, 0) * 2 + not(0) * 4", 0, 6},
        {"a = 2 * x", 4, 8},
        {"rect2pol(3, 4, &d, &t)", 0, 5},
        {"1.5e1 + .5", 0, 15.5},
    };
    for (const auto& c : cases) {
        auto r = run(c.text, c.x);
        EXPECT_EQ(Error::None, r.error) << c.text;
        EXPECT_NEAR(c.expected, r.value, 1e-9) << c.text;
    }
    // A random value can only be checked by its range. The lower bound also catches a failed
    // parse, because run() then returns 0.
    auto random = run("random(2, 3)");
    EXPECT_TRUE(random.value >= 2 && random.value <= 3);
}

TEST(ExpressionTest, ReportsErrors) {
    struct Case {
        const char* text;
        Error error;
    } cases[] = {
        {"", Error::EmptyExpression},
        {"   ", Error::EmptyExpression},
        {"x/", Error::SyntaxError},
        {"(x", Error::SyntaxError},
        {"x x", Error::SyntaxError},
        {"2E", Error::SyntaxError},
        {"nosuch(1)", Error::UnknownFunction},
        {"sqrt(1, 2)", Error::BadArgumentCount},
        {"PI = 3", Error::ConstantAssignment},
        {"x/0", Error::DivideByZero},
        {"sqrt(-1)", Error::MathError},
        {"log(0)", Error::MathError},
        {"rect2pol(1, 2, 3, 4)", Error::SyntaxError},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, run(c.text).error) << c.text;
    // Nesting that could exhaust the stack is refused, also as a long flat chain.
    EXPECT_EQ(Error::SyntaxError, run(std::string(100000, '(') + "1").error);
    std::string chain = "1";
    for (int i = 0; i < 100000; ++i) chain += "+1";
    EXPECT_EQ(Error::SyntaxError, run(chain).error);
}

TEST(ExpressionTest, EvaluationsShareNoState) {
    std::shared_ptr<const Expression> e;
    ASSERT_EQ(Error::None, Expression::parse("res = a = a + x", e));
    // Assignment groups to the right: a starts at 0, takes 0 + 2, and res takes the same 2.
    // Outputs come back in the order the names are asked for.
    auto r = e->evaluate({{"x", 2}}, {"res", "a"});
    EXPECT_EQ(2, r.value);
    EXPECT_EQ((std::vector<double>{2, 2}), r.outputs);
    EXPECT_EQ(2, e->evaluate({{"x", 2}}).value);  // a starts at 0 again

    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the vector needs no lock, and it is read only
    // after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The inputs of
        // different threads never overlap (i stays below 10000), so a value leaking between
        // evaluations would show as a mismatch.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                if (e->evaluate({{"x", double(t * 10000 + i)}}).value != t * 10000 + i)
                    ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), failures);
}

// One input and one output by their slots give what evaluate gives by their names: the value
// written, errors, variables never set starting at 0, and more variables than live inline.
TEST(ExpressionTest, EvaluatingBySlotsGivesWhatEvaluatingByNamesGives) {
    // Gives res, x and v0 to v11, fourteen variables. The v's are never set and count as 0, so the
    // result is x.
    std::string many = "res = x";
    for (int i = 0; i < 12; ++i) many += " + v" + std::to_string(i);
    const char* texts[] = {"res=x/10", "res=x*100+0.5", "res = a = a + x", "res=x/0",
                           "res=sqrt(x)", "y*2",       "res=other",       "res=x^2-3*x"};
    std::vector<std::string> all(std::begin(texts), std::end(texts));
    all.push_back(many);
    for (const std::string& text : all) {
        std::shared_ptr<const Expression> e;
        ASSERT_EQ(Error::None, Expression::parse(text, e)) << text;
        // The negative x makes the sqrt text fail, so errors are compared as well as values.
        for (double x : {0.0, -4.0, 123.0, 2.5e9}) {
            Expression::Result named = e->evaluate({{"x", x}}, {"res"});
            double bySlots = -1.0;
            EXPECT_EQ(named.error, e->evaluateSlots(e->slot("x"), x, e->slot("res"), bySlots))
                << text << " x=" << x;
            if (named.error == Error::None) {
                // The comparison is exact, as both ways must do the same arithmetic. On an error
                // the output is not compared.
                EXPECT_EQ(named.outputs[0], bySlots) << text;
            }
        }
    }
    std::shared_ptr<const Expression> e;
    ASSERT_EQ(Error::None, Expression::parse("y*2", e));
    EXPECT_EQ(Expression::kNoSlot, e->slot("res"));
    double out = -1.0;
    // Neither the input nor the output has a slot here: the 5 goes nowhere, and out must still be
    // overwritten with 0.
    EXPECT_EQ(Error::None, e->evaluateSlots(Expression::kNoSlot, 5, Expression::kNoSlot, out));
    EXPECT_EQ(0.0, out);
}
