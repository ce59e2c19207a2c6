// The vorn executable.
#include "vorn_main.hpp"

int main(int argc, char** argv) { return vorn_main(argc, argv); }
