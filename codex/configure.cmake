# Codex CLI's hooks.json and config.toml entry, naming the executables VORN and VORN_MCP, into directory OUT:
#   cmake -DVORN=… -DVORN_MCP=… -DOUT=… -P codex/configure.cmake      (or include() it and call vorn_codex_configure)
# Each path is quoted for where it lands: in hooks.json a shell word inside a JSON string, in config.toml a TOML
# string. Nothing in a path is ever run.
set(VORN_CODEX_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

function(vorn_codex_configure vorn vorn_mcp out)
  foreach(path IN ITEMS "${vorn}" "${vorn_mcp}")
    if(path MATCHES "[\n\r\t]")
      message(FATAL_ERROR "a path for Codex's configuration holds a control character: ${path}")
    endif()
  endforeach()
  # The shell word: in single quotes, each single quote closed, escaped and reopened.
  string(REPLACE "'" "'\\''" word "${vorn}")
  # Then a JSON string's escapes, as for the TOML string.
  foreach(name IN ITEMS word vorn_mcp)
    string(REPLACE "\\" "\\\\" escaped "${${name}}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    set(${name}_escaped "${escaped}")
  endforeach()
  set(VORN_COMMAND "'${word_escaped}'")
  set(VORN_MCP_STRING "${vorn_mcp_escaped}")
  configure_file(${VORN_CODEX_TEMPLATES}/hooks.json.in ${out}/hooks.json @ONLY)
  configure_file(${VORN_CODEX_TEMPLATES}/config.toml.in ${out}/config.toml @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vorn_codex_configure("${VORN}" "${VORN_MCP}" "${OUT}")
endif()
