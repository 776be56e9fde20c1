#include "common/fatal.hpp"
#include "shell/app.hpp"

namespace qmr::shell {

void AppHandle::missing_state(const char* type_name) {
    fatal_stop(std::string("state not managed for ") + type_name);
}

}  // namespace qmr::shell
