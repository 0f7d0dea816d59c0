# Writes the Debian symbols file of a shared library: every dynamic symbol it
# defines, at the release version. Run after each build of the library.
#   cmake -DNM=nm -DLIBRARY=lib.so -DPACKAGE=name -DDEV_PACKAGE=name-dev
#         -DVERSION=x.y.z -DOUTPUT=symbols -P DebianSymbols.cmake
# The libraries' sonames carry no version after ".so", which the shlibs
# format cannot express: Debian describes such libraries with symbols.

cmake_minimum_required(VERSION 3.25)

execute_process(
    COMMAND "${NM}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebianSymbols: ${NM} failed on ${LIBRARY}")
endif()
get_filename_component(soname "${LIBRARY}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
        list(APPEND symbols " ${CMAKE_MATCH_1}@Base ${VERSION}")
    endif()
endforeach()
list(SORT symbols)
list(JOIN symbols "\n" body)
file(WRITE "${OUTPUT}"
    "${soname} ${PACKAGE} #MINVER#\n* Build-Depends-Package: ${DEV_PACKAGE}\n${body}\n")
