#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/fatal.hpp"
#include "shell/application.hpp"

namespace qmr::shell {

namespace {

std::string readable_type_name(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// State used before it was stored: a fault of the program, not of its input.
void AppHandle::missing_state(const char* type_name) {
    fatal_stop("state not managed for " + readable_type_name(type_name));
}

}  // namespace qmr::shell
