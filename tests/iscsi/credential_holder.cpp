// Opens the iSCSI address it is given with the CHAP credentials its environment names, having
// allowed core dumps of any size, then aborts: a test looks for the password in the core it
// leaves behind (or for no core at all).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "devices/open_device.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: credential_holder ADDRESS\n");
        return 2;
    }
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        std::perror("credential_holder: setrlimit");
        return 2;
    }
    zrt::devices::protect_environment_secrets();
    const zrt::devices::OpenResult opened = zrt::devices::open_transport(argv[1]);
    std::fprintf(stderr, "credential_holder: %s\n",
                 opened ? "logged in" : opened.error().message.c_str());
    std::abort();
}
