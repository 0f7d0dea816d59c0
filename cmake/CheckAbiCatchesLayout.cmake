# Shows that the ABI check sees a layout change that keeps every symbol:
# builds a copy of encbase whose common_session_params_t has two members
# swapped, and expects abidiff against the real baseline to report it.
#   cmake -DABIDIFF=abidiff -DCXX=c++ -DSOURCE=<source dir> -DBINARY=<build dir>
#         -DBASELINE=abi/encbase.abixml -DWORK=<scratch dir> -P CheckAbiCatchesLayout.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/encbase")
file(READ "${SOURCE}/encbase/common_session_params.hpp" header)
string(REPLACE
    "    std::uint32_t bitrate = 5'000'000;  // target, bits per second\n    std::uint16_t width = 1920;         // pixels\n"
    "    std::uint16_t width = 1920;         // pixels\n    std::uint32_t bitrate = 5'000'000;  // target, bits per second\n"
    swapped "${header}")
if(swapped STREQUAL header)
    message(FATAL_ERROR "CheckAbiCatchesLayout: the members to swap were not found")
endif()
file(WRITE "${WORK}/encbase/common_session_params.hpp" "${swapped}")
file(COPY "${SOURCE}/encbase/common_session_params.cpp" DESTINATION "${WORK}/encbase")
file(COPY "${BINARY}/include/encbase/export.hpp" DESTINATION "${WORK}/encbase")

execute_process(
    COMMAND "${CXX}" -std=c++17 -O2 -g -fPIC -shared -fvisibility=hidden -Dencbase_EXPORTS
        -I "${WORK}" -I "${SOURCE}" -I "${BINARY}/include"
        -Wl,-soname,libencbase_1_0_0.so -o "${WORK}/libencbase_1_0_0.so"
        "${WORK}/encbase/common_session_params.cpp"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckAbiCatchesLayout: the swapped copy did not build")
endif()
execute_process(
    COMMAND "${ABIDIFF}" --headers-dir2 "${WORK}" "${BASELINE}" "${WORK}/libencbase_1_0_0.so"
    OUTPUT_VARIABLE report
    RESULT_VARIABLE status)
# abidiff's exit status: bit 2 an ABI change, bit 3 an incompatible one.
math(EXPR change "${status} & 12")
if(change EQUAL 0)
    message(FATAL_ERROR "abidiff did not see two swapped members (exit ${status}):\n${report}")
endif()
message(STATUS "CheckAbiCatchesLayout: abidiff saw the swap (exit ${status}):\n${report}")
