/*
 * Program entry point that hands all start-up and running to qmr::run.
 */
#include "lib/run.hpp"

int main() {
    qmr::run();
}
