#pragma once

namespace kvo_corvane {

// The program: builds the runtime, runs the main task on this thread and
// returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace kvo_corvane
