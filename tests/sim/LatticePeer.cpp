// lattice_peer: a second middleware node for tests (see LatticePeerNode.h).
#include "LatticePeerNode.h"

int main(int argc, char** argv) { return lattice::peer::runLatticePeer(argc, argv); }
