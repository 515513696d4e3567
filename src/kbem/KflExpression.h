#pragma once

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

    const std::string& expressionText() const { return mExpressionText; }
    const std::string& variableName() const { return mVariableName; }

    bool valid = false;

private:
    std::string mExpressionText;
    std::string mVariableName;
    std::shared_ptr<const Expr::Expression> mExpression;
};

}  // namespace BKFL
