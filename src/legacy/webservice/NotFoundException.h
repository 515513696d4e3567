#pragma once

#include <exception>

// A value a node needs is absent and no default stands in for it; the tree adapter skips the
// node.
class NotFoundException : public std::exception {};
