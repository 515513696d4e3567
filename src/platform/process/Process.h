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
    // The first id find_all answers, 0 when it answers none.
    static int find(const std::string& name);

    struct CommandLine {
        int pid = 0;
        std::string text;
    };

    // The command line of a process as a process listing shows it: the arguments joined by
    // blanks, control characters as "?"; a process without arguments (a kernel thread, a
    // zombie) as its short name in brackets. Empty when the process is gone.
    static std::string commandLine(int pid);
    // Every running process with its command line; processes that end while the table is
    // read are left out.
    static std::vector<CommandLine> commandLines();
    // The process's current working directory, empty when it cannot be read (the process is
    // gone, belongs to another user, or has none).
    static std::string workingDirectory(int pid);
    // Hands the pages that this process's heap holds free back to the system, so that the
    // resident size falls after large buffers were freed.
    static void releaseFreeMemory();
};
