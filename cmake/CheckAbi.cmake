# Compares a shared library's ABI, as libabigail reads it from the library's
# debug information and the public headers, with the baseline kept in the
# repository; prints abidiff's report and fails on any change.
#   cmake -DABIDIFF=abidiff -DBASELINE=abi/x.abixml -DLIBRARY=libx.so
#         -DHEADERS=<include dir> -P CheckAbi.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable ABIDIFF BASELINE LIBRARY HEADERS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "CheckAbi: ${variable} is not set")
    endif()
endforeach()
execute_process(
    COMMAND "${ABIDIFF}" --no-added-syms --headers-dir2 "${HEADERS}" "${BASELINE}" "${LIBRARY}"
    OUTPUT_VARIABLE report
    ERROR_VARIABLE report
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "The ABI of ${LIBRARY} differs from ${BASELINE} "
        "(abidiff exit ${status}):\n${report}\n"
        "If the change is meant and versioned, refresh the baseline: "
        "cmake --build <build> --target abi-baselines")
endif()
message(STATUS "CheckAbi: ${LIBRARY} matches ${BASELINE}")
