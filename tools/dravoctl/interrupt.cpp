#include "interrupt.h"

#include <csignal>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t g_count = 0;

extern "C" void on_signal(int) {
    g_count = g_count + 1;
    if (g_count > 1) std::_Exit(130);
}

}  // namespace

void install_interrupt_handler() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

bool interrupted() {
    return g_count != 0;
}
