#include "frame/thread_state.hpp"

#include <exception>

namespace morva {

void prepare_thread_state() noexcept {
    // Reads the count from that state, making it when it does not exist yet. volatile: the
    // runtime declares the function pure, so a discarded result would drop the call.
    volatile int count = std::uncaught_exceptions();
    static_cast<void>(count);
}

}  // namespace morva
