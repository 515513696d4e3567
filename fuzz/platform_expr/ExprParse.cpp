// Parses the bytes as a modifier expression and evaluates it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/expr/Expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const Expr::Expression> expression;
    if (Expr::Expression::parse("res=" + text, expression) == Expr::Error::None)
        expression->evaluate({{"x", 12.5}}, {"res"});
    return 0;
}
