#pragma once

#include <string>
#include <vector>

// Running another program, its arguments handed over as they are: no shell reads them, so no
// argument can turn into a second command.
class Program {
public:
    // Starts the program named by the first argument (searched in PATH when it has no "/")
    // with the arguments and this process's environment, and waits for it to end. Answers its
    // exit status; -1 when it could not be started or did not exit by itself.
    static int run(const std::vector<std::string>& arguments);
};
