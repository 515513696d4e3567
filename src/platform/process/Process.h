#pragma once

#include <string>
#include <vector>

// Running processes of this machine, found by the file name of their executable.
class Process {
public:
    // Ids of every process whose executable's file name equals `name` exactly, the caller
    // included when its own executable bears that name. An empty name, or a process table
    // that cannot be read, gives an empty list.
    static std::vector<int> find_all(const std::string& name);
};
