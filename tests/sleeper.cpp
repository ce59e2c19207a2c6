// A child process that only waits: `vorn-sleeper SECONDS`. The tests need a live bystander process on every
// system, and there is no /bin/sleep on Windows.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
