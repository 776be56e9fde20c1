// Fault injection for the start-up cases, loaded with LD_PRELOAD: in qmr-desktop, getrandom
// fails with ENOSYS, as on a kernel without it or under a filter that refuses it. The programs it
// starts (the web engine's own processes) keep theirs.
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) {
    using Real = ssize_t (*)(void*, std::size_t, unsigned int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getrandom"));
    if (std::strcmp(program_invocation_short_name, "qmr-desktop") == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(buffer, length, flags);
}
