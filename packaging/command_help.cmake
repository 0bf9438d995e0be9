# Writes help2man's include file for PROGRAM into OUTPUT: a SEE ALSO section
# naming the pages of SEE_ALSO (a list of programs), and for a program with
# commands (a "Subcommands:" list in its --help) a COMMANDS section holding
# each command's own --help as it is printed, without the footer the commands
# share with the program's --help.
#
#   cmake -DPROGRAM=path -DOUTPUT=file -DSEE_ALSO=a,b -P command_help.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
get_filename_component(name ${PROGRAM} NAME)

# The command names: the first word of each line of the "Subcommands:" list,
# up to the first empty line.
set(commands)
set(in_list FALSE)
string(REPLACE ";" "\\;" lines "${help}")
string(REPLACE "\n" ";" lines "${lines}")
foreach(line IN LISTS lines)
  if(line STREQUAL "Subcommands:")
    set(in_list TRUE)
  elseif(in_list AND line STREQUAL "")
    break()
  elseif(in_list AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND commands ${CMAKE_MATCH_1})
  endif()
endforeach()

# The footer: the last paragraph of the program's --help, when it has one
# after its lists.
string(REGEX MATCH "\n\n([^\n]+(\n[^\n]+)*\n?)$" footer "${help}")
set(footer "${CMAKE_MATCH_1}")

string(REPLACE "," ";" SEE_ALSO "${SEE_ALSO}")
set(text "[SEE ALSO]\n")
set(separator "")
foreach(page IN LISTS SEE_ALSO)
  string(REPLACE "-" "\\-" page "${page}")
  string(APPEND text "${separator}.BR ${page} (1)")
  set(separator ",\n")
endforeach()
string(APPEND text "\n")
if(commands)
  string(APPEND text "[COMMANDS]\n")
  foreach(command IN LISTS commands)
    execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE command_help
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${command} --help failed")
    endif()
    if(footer)
      string(FIND "${command_help}" "${footer}" at REVERSE)
      if(at GREATER 0)
        string(SUBSTRING "${command_help}" 0 ${at} command_help)
        string(REGEX REPLACE "\n+$" "\n" command_help "${command_help}")
      endif()
    endif()
    # Kept as printed: no filling, backslashes doubled, no line read as a
    # request.
    string(REPLACE "\\" "\\e" command_help "${command_help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" command_help "${command_help}")
    string(APPEND text ".SS \"${name} ${command}\"\n.nf\n${command_help}.fi\n")
  endforeach()
endif()
file(WRITE ${OUTPUT} "${text}")
