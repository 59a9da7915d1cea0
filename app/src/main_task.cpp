#include "kvo_corvane/main_task.hpp"

namespace kvo_corvane {

int run_main(int, char**) { return 0; }

}  // namespace kvo_corvane
