// Quarrymoor: the device simulator, a second middleware node (see LatticePeerNode.h).
#include "LatticePeerNode.h"

int main(int argc, char** argv) { return lattice::peer::runLatticePeer(argc, argv); }
