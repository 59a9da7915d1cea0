/*
 * Process entry point: run_main's status becomes the exit status.
 */
#include "kvo_corvane/main_task.hpp"

int main(int argc, char** argv) { return kvo_corvane::run_main(argc, argv); }
