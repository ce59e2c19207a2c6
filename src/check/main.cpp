// Entry point of vorn-check and vorn-tests: hands the registered cases and the command line to the harness.
#include "check/harness.hpp"

int main(int argc, char** argv) { return check::run(argc, argv); }
