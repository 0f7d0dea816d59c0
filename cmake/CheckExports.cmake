# Compares a shared library's exported interface with the list kept in the
# repository: every defined dynamic symbol, demangled, one a line after its
# kind as nm prints it (T, D, B, R strong; W, V weak; u GNU-unique), so that
# a weak or unique export, a template's instance or static, fails it too.
#   cmake -DNM=nm -DLIBRARY=lib.so -DEXPECTED=list.txt [-DUPDATE=ON] -P CheckExports.cmake
# UPDATE=ON rewrites the list instead of comparing.

cmake_minimum_required(VERSION 3.25)

foreach(variable NM LIBRARY EXPECTED)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "CheckExports: ${variable} is not set")
    endif()
endforeach()

execute_process(
    COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckExports: ${NM} failed on ${LIBRARY}")
endif()

# Lines read "<address> <kind> <name>".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z] .+)$")
        list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT actual)
list(REMOVE_DUPLICATES actual)
if(NOT actual)
    message(FATAL_ERROR "CheckExports: found no exported symbol in ${LIBRARY}")
endif()

if(UPDATE)
    list(JOIN actual "\n" text)
    file(WRITE "${EXPECTED}" "${text}\n")
    message(STATUS "CheckExports: wrote ${EXPECTED}")
    return()
endif()

file(STRINGS "${EXPECTED}" expected)
list(SORT expected)
set(added ${actual})
list(REMOVE_ITEM added ${expected})
set(removed ${expected})
list(REMOVE_ITEM removed ${actual})
list(LENGTH actual count)
if(added OR removed)
    set(report "The exported interface of ${LIBRARY} changed.\n")
    foreach(symbol IN LISTS added)
        string(APPEND report "  + ${symbol}   (exported, not listed)\n")
    endforeach()
    foreach(symbol IN LISTS removed)
        string(APPEND report "  - ${symbol}   (listed, not exported)\n")
    endforeach()
    message(FATAL_ERROR "${report}If the change is meant, update ${EXPECTED} (UPDATE=ON).")
endif()
message(STATUS "CheckExports: ${count} exported symbols, as listed")
