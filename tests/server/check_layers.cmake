# The engine's includes run down its layers. ARCHITECTURE.md lists the
# layers of server/src beside its drawing, top first, after the line that
# names this script, one a line: "  NAME  STEM..." (a stem is a file's name
# without .hpp or .cpp). Every file of server/src is in one layer, every
# stem listed is a file, and each `#include "..."` of a file of server/src
# points to a layer below the includer's (a source may include its own
# header). Others (generated, or of another library) are not looked at.
#
#   cmake -DSOURCES=<server/src> -DLAYERS=<ARCHITECTURE.md> [-DPLANT=FILE:HEADER]
#         -P check_layers.cmake
#
# PLANT adds an include of HEADER to FILE, to show that the check sees one
# that runs up.

cmake_minimum_required(VERSION 3.25)

foreach(required SOURCES LAYERS)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "check_layers.cmake needs -D${required}=...")
    endif()
endforeach()

# The layers: each stem's layer number (0 at the top) and name.
file(STRINGS "${LAYERS}" lines ENCODING UTF-8)
set(reading FALSE)
set(depth 0)
set(stems "")
foreach(line IN LISTS lines)
    if(NOT reading)
        if(line MATCHES "check_layers\\.cmake")
            set(reading TRUE)
        endif()
        continue()
    endif()
    if(NOT line MATCHES "^  ([^ ]+) +([a-z_ ]+)$")
        if(stems STREQUAL "")
            continue()  # the lines before the list
        endif()
        break()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(REPLACE " " ";" members "${CMAKE_MATCH_2}")
    foreach(stem IN LISTS members)
        if(stem STREQUAL "")
            continue()
        endif()
        if(DEFINED layer_of_${stem})
            message(FATAL_ERROR "${stem} is in two layers of ${LAYERS}")
        endif()
        set(layer_of_${stem} ${depth})
        set(layer_name_of_${stem} "${name}")
        list(APPEND stems ${stem})
    endforeach()
    math(EXPR depth "${depth} + 1")
endforeach()
if(stems STREQUAL "")
    message(FATAL_ERROR "no layers of server/src in ${LAYERS}, after the line naming it")
endif()

file(GLOB files RELATIVE "${SOURCES}" "${SOURCES}/*.hpp" "${SOURCES}/*.cpp")
set(faults "")
set(seen "")
foreach(file IN LISTS files)
    string(REGEX REPLACE "\\.(hpp|cpp)$" "" stem "${file}")
    list(APPEND seen ${stem})
    if(NOT DEFINED layer_of_${stem})
        list(APPEND faults "${file} is in no layer of ${LAYERS}")
    endif()
endforeach()
foreach(stem IN LISTS stems)
    if(NOT stem IN_LIST seen)
        list(APPEND faults "${stem}, listed in ${LAYERS}, is no file of ${SOURCES}")
    endif()
endforeach()

set(arrows 0)
foreach(file IN LISTS files)
    string(REGEX REPLACE "\\.(hpp|cpp)$" "" stem "${file}")
    if(NOT DEFINED layer_of_${stem})
        continue()
    endif()
    file(STRINGS "${SOURCES}/${file}" includes ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
    if(DEFINED PLANT AND PLANT MATCHES "^${file}:(.+)$")
        list(APPEND includes "#include \"${CMAKE_MATCH_1}\"")
    endif()
    foreach(include IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" header
                             "${include}")
        if(NOT EXISTS "${SOURCES}/${header}")
            continue()  # generated, or another library's
        endif()
        string(REGEX REPLACE "\\.(hpp|cpp)$" "" target "${header}")
        if(target STREQUAL stem OR NOT DEFINED layer_of_${target})
            continue()  # its own header; a file in no layer is told of above
        endif()
        math(EXPR arrows "${arrows} + 1")
        if(NOT layer_of_${target} GREATER layer_of_${stem})
            set(fault "${file} (${layer_name_of_${stem}}) includes ${header}")
            list(APPEND faults "${fault} (${layer_name_of_${target}}), which is not below it")
        endif()
    endforeach()
endforeach()

if(NOT faults STREQUAL "")
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The engine's includes do not run down its layers:\n  ${text}")
endif()
message(STATUS "${arrows} include arrows between the engine's files, every one downward")
