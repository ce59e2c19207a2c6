// What the vorn executable runs: parse the command line, run the command, map the outcome to an exit status.
// Its own main() is only this call; vorn-faults installs a fault hook first.
#pragma once

int vorn_main(int argc, char** argv);
