#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Expr {
class Expression;
}

namespace BKFL {

// One modifier expression of a descriptor, evaluated for one number at a time. The parsed
// form is kept and never changed, so evaluation is const and may run on several threads.
class KflExpression {
public:
    KflExpression() = default;

    // Parses "res=" followed by `text` in the variable `variable`; false and logged when the
    // text does not parse (then `valid` stays as it was).
    bool init(const std::string& text, const std::string& variable);

    // The expression's value with the variable set to `number`; 0.0 (logged) on failure.
    double eval(double number) const;

    // What one eval may cost at most, in nodes of the parsed form and variables (0 when none).
    uint64_t cost() const { return mCost; }

    const std::string& expressionText() const { return mExpressionText; }
    const std::string& variableName() const { return mVariableName; }

    bool valid = false;

private:
    std::string mExpressionText;
    std::string mVariableName;
    std::shared_ptr<const Expr::Expression> mExpression;
    // The slots of the variable and of "res", looked up once.
    size_t mInputSlot = 0;
    size_t mOutputSlot = 0;
    uint64_t mCost = 0;
};

}  // namespace BKFL
