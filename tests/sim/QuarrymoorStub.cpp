// Stands in for a device simulator process: the process listing shows the simulator's name in
// its command line. It does nothing but wait; tests end it, and it ends itself after a minute
// so that an aborted test leaves nothing behind.
#include <unistd.h>

int main() {
    for (int i = 0; i < 600; ++i) {
        usleep(100000);
    }
    return 0;
}
