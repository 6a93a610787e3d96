# Writes a man page from a program's --help output (cmake -P script).
#   -DPROGRAM=path -DNAME=name -DSECTION=1 -DVERSION=x.y -DSUMMARY=text -DOUTPUT=file
# A line "Usage: ..." becomes the synopsis, a line at the left margin ending in
# ":" a section heading, an indented line starting with "-" an option with its
# description (continued by the more indented lines after it); other lines are
# kept as they stand (no filling).
foreach(v PROGRAM NAME SECTION VERSION SUMMARY OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "manpage.cmake: ${v} not given")
  endif()
endforeach()

execute_process(COMMAND "${PROGRAM}" --help
  OUTPUT_VARIABLE help ERROR_VARIABLE help_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc}): ${help_err}")
endif()

# CMake lists split at ";" and keep "[...]" together: hide both while the text
# is cut into lines.
string(REPLACE ";" "<fwl-semicolon>" help "${help}")
string(REPLACE "[" "<fwl-open>" help "${help}")
string(REPLACE "]" "<fwl-close>" help "${help}")
string(REPLACE "\r" "" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

# Roff text: backslashes and hyphens escaped, a leading dot or quote defused.
function(roff out text)
  string(REPLACE "<fwl-semicolon>" ";" text "${text}")
  string(REPLACE "<fwl-open>" "[" text "${text}")
  string(REPLACE "<fwl-close>" "]" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
roff(name_r "${NAME}")
roff(summary_r "${SUMMARY}")
set(page ".TH ${upper} ${SECTION} \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${name_r} \\- ${summary_r}\n")

set(section "")        # the section the lines go to
set(in_option FALSE)   # the last line was an option or its description
set(in_text FALSE)     # plain lines are kept as they stand, in a no-fill block
foreach(line IN LISTS lines)
  string(STRIP "${line}" stripped)
  # The block of plain lines ends at a blank line, an option, a heading or a usage.
  if(in_text AND (stripped STREQUAL "" OR line MATCHES "^ *-" OR line MATCHES "^[A-Za-z][A-Za-z ]*:$"
                  OR line MATCHES "^[Uu]sage:"))
    string(APPEND page ".fi\n")
    set(in_text FALSE)
  endif()
  if(section STREQUAL "SYNOPSIS" AND line MATCHES "^ +[^ -]")
    # A usage that goes on over several lines.
    roff(text "${stripped}")
    string(APPEND page "       ${text}\n")
    continue()
  endif()
  if(section STREQUAL "SYNOPSIS")
    string(APPEND page ".fi\n")
    set(section "after synopsis")
  endif()
  if(stripped STREQUAL "")
    set(in_option FALSE)
    if(NOT section STREQUAL "")
      string(APPEND page ".PP\n")
    endif()
  elseif(line MATCHES "^[Uu]sage: *(.*)$")
    roff(text "${CMAKE_MATCH_1}")
    string(APPEND page ".SH SYNOPSIS\n.nf\n${text}\n")
    set(section "SYNOPSIS")
    set(in_option FALSE)
  elseif(line MATCHES "^[A-Za-z][A-Za-z ]*:$")
    string(REGEX REPLACE ":$" "" section "${line}")
    string(TOUPPER "${section}" section)
    string(APPEND page ".SH ${section}\n")
    set(in_option FALSE)
  elseif(line MATCHES "^ +-" AND line MATCHES "^ +([^ ].*[^ ])  +([^ ].*)$")
    # An option and its description in two columns.
    roff(opt "${CMAKE_MATCH_1}")
    roff(text "${CMAKE_MATCH_2}")
    string(APPEND page ".TP\n.B ${opt}\n${text}\n")
    set(in_option TRUE)
  elseif(line MATCHES "^ +-")
    # An option whose description follows on the next lines.
    roff(opt "${stripped}")
    string(APPEND page ".TP\n.B ${opt}\n")
    set(in_option TRUE)
  elseif(in_option AND line MATCHES "^    ")
    roff(text "${stripped}")
    string(APPEND page "${text}\n")
  else()
    if(section STREQUAL "")
      set(section "DESCRIPTION")
      string(APPEND page ".SH DESCRIPTION\n")
    endif()
    if(NOT in_text)
      string(APPEND page ".nf\n")
      set(in_text TRUE)
    endif()
    roff(text "${line}")
    string(APPEND page "${text}\n")
    set(in_option FALSE)
  endif()
endforeach()
if(section STREQUAL "SYNOPSIS" OR in_text)
  string(APPEND page ".fi\n")
endif()

file(WRITE "${OUTPUT}" "${page}")
