// Fault injection for the start-up cases, loaded with LD_PRELOAD: a thread started without
// attributes, as std::thread starts each of its threads, cannot be started (EAGAIN, as when the
// process is out of threads or address space) once QMR_PLAIN_THREADS of them (default 0) have
// been. Threads started with attributes (GLib's, the context builder's) start as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

long allowance() {
    const char* text = std::getenv("QMR_PLAIN_THREADS");
    return text ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<long> left{allowance()};
    if (!attr && left.fetch_sub(1) <= 0) return EAGAIN;
    return real(thread, attr, start, arg);
}
