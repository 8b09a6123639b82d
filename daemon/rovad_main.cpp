#include <cstdio>
#include <cstdlib>

#include "daemon/startup.h"

int main(int argc, char** argv) {
    int status = rovad_main(argc, argv);
    // Client threads may still run at the end: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
