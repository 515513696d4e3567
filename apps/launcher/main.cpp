#include "Launcher.h"

// Started once per plugged-in watch in the user's session (see packaging/linux).
int main(int argc, char** argv) { return Launcher::run(Launcher::openCommand(argc, argv)); }
