/*
 * Turns the text of a modifier into a parsed assignment to `res` and evaluates it for one number
 * at a time. Until init has succeeded once, eval gives 0.0. init stores the parsed form together
 * with the slots of the input variable and of `res`; eval hands those slots and the number to that
 * form, so no name is looked up per call.
 */
#include "kbem/KflExpression.h"

#include <cmath>
#include <limits>

#include "kbem/KbemLog.h"
#include "platform/expr/Expression.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/KflExpression";

// Casting NaN or a double outside int's range is undefined, so those are handled before the cast:
// 3e9 gives 2147483647, 2.9 gives 2.
int truncatedForLog(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace

bool KflExpression::init(const std::string& text, const std::string& variable) {
    std::shared_ptr<const Expr::Expression> bare;
    // Parsed alone first, so that an error is judged on the text itself, without the "res=" in
    // front.
    Expr::Error error = Expr::Expression::parse(text, bare);
    std::shared_ptr<const Expr::Expression> full;
    if (error == Expr::Error::None) error = Expr::Expression::parse("res=" + text, full);
    if (error != Expr::Error::None) {
        const char* logSource = "KDX/src/libkbem/src/KflDescriptor";
        if (error == Expr::Error::SyntaxError)
            ____debugOut(LOG_LEVEL_INFO, logSource, __LINE__,
                         "KflDescriptor::parseModifier: ExprEval comments: Syntax error [%s]",
                         text.c_str());
        else if (error == Expr::Error::EmptyExpression)
            ____debugOut(LOG_LEVEL_INFO, logSource, __LINE__,
                         "KflDescriptor::parseModifier: ExprEval comments: Empty Expression [%s]",
                         text.c_str());
        else
            ____debugOut(LOG_LEVEL_INFO, logSource, __LINE__,
                         "KflDescriptor::parseModifier: ExprEval comments: Other error: %d [%s]",
                         static_cast<int>(error), text.c_str());
        return false;
    }
    // Members change only after both parses succeed; a failed init leaves an earlier expression
    // usable.
    mVariableName = variable;
    mExpressionText = "res=" + text;
    mExpression = std::move(full);
    mCost = mExpression->cost();
    mInputSlot = mExpression->slot(mVariableName);
    mOutputSlot = mExpression->slot("res");
    valid = true;
    return true;
}

double KflExpression::eval(double number) const {
    // Unlike a failed evaluation, this case is not logged.
    if (!mExpression) return 0.0;
    double result = 0.0;
    if (mExpression->evaluateSlots(mInputSlot, number, mOutputSlot, result) != Expr::Error::None) {
        KBEM_LOG(LOG_LEVEL_INFO, "KflExpression::eval: failed to eval %s, where %s=%d",
                 mExpressionText.c_str(), mVariableName.c_str(), truncatedForLog(number));
        return 0.0;
    }
    return result;
}

}  // namespace BKFL
