// The man page vorn(1) and the bash and zsh completion scripts, rendered from the command table of `cli`: the one
// description of the grammar, so that none of them can drift from what the parser accepts. Hidden commands never
// appear; aliases appear in the completion and the man page (help leaves them out).
#pragma once

#include <string>
#include <vector>

namespace docgen {

// roff with man(7) macros. `not_in_build` names the command paths ("reboot", "live start") this build parses but
// does not run; their entries say so.
std::string man_page(const std::vector<std::string>& not_in_build);

// A bash script defining the completion function _vorn for the command vorn (`source` it, or install it as
// share/bash-completion/completions/vorn).
std::string bash_completion();

// A zsh completion function for vorn (install it as share/zsh/site-functions/_vorn).
std::string zsh_completion();

}  // namespace docgen
