/*
 * Hands the process arguments to the launcher and returns its exit code.
 */
#include "launcher/launcher.hpp"

int main(int argc, char** argv) { return orbelo::launcher::run(argc, argv); }
