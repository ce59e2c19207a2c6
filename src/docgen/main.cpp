// vorn-docgen OUT_DIR: writes vorn.1 (the man page), vorn.bash (bash completion) and _vorn (zsh completion) into
// OUT_DIR, from the command table of this build. Run by the build; `make install` installs what it wrote.
#include <filesystem>
#include <string>

#include "dispatch.hpp"
#include "docgen/docgen.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        platform::err_line("usage: vorn-docgen OUT_DIR");
        return 64;
    }
    std::filesystem::path dir(argv[1]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        platform::err_line("vorn-docgen: cannot create " + dir.string() + ": " + ec.message());
        return 1;
    }
    const std::pair<const char*, std::string> files[] = {
        {"vorn.1", docgen::man_page(dispatch::not_in_build())},
        {"vorn.bash", docgen::bash_completion()},
        {"_vorn", docgen::zsh_completion()},
    };
    for (const auto& [name, text] : files) {
        if (auto written = platform::write_file(dir / name, text); !written) {
            platform::err_line("vorn-docgen: " + written.error().message);
            return 1;
        }
    }
    return 0;
}
