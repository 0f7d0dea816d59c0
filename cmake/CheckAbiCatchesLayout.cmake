# Shows that the ABI check sees a layout change that keeps every symbol:
# builds a copy of encbase whose common_session_params_t has two members
# swapped, and expects abidiff against the real baseline to report it. Then
# that CheckAbi.cmake refuses the change while the version is the baseline's
# release and lets it pass once the version has moved.
#   cmake -DABIDIFF=abidiff -DCXX=c++ -DSOURCE=<source dir> -DBINARY=<build dir>
#         -DBASELINE=abi/encbase.abixml -DRELEASE_FILE=abi/RELEASE -DWORK=<scratch dir>
#         -P CheckAbiCatchesLayout.cmake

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
# And in the member list, which must agree with the struct to compile.
set(listed "${swapped}")
string(REPLACE "member(\"bitrate\", &m::bitrate)" "@bitrate@" listed "${listed}")
string(REPLACE "member(\"width\", &m::width)" "member(\"bitrate\", &m::bitrate)" listed "${listed}")
string(REPLACE "@bitrate@" "member(\"width\", &m::width)" listed "${listed}")
if(listed STREQUAL swapped)
    message(FATAL_ERROR "CheckAbiCatchesLayout: the list's entries to swap were not found")
endif()
set(swapped "${listed}")
file(WRITE "${WORK}/encbase/common_session_params.hpp" "${swapped}")
file(COPY "${SOURCE}/encbase/common_session_params.cpp" DESTINATION "${WORK}/encbase")
file(COPY "${BINARY}/include/encbase/export.hpp" DESTINATION "${WORK}/encbase")

# The copy takes the baseline's soname, so that the swap is its one change.
file(STRINGS "${BASELINE}" corpus LIMIT_COUNT 1 REGEX "<abi-corpus .*soname='[^']+'")
if(NOT corpus MATCHES "soname='([^']+)'")
    message(FATAL_ERROR "CheckAbiCatchesLayout: no soname in ${BASELINE}")
endif()
set(soname "${CMAKE_MATCH_1}")

execute_process(
    COMMAND "${CXX}" -std=c++17 -O2 -g -fPIC -shared -fvisibility=hidden -Dencbase_EXPORTS
        -I "${WORK}" -I "${SOURCE}" -I "${BINARY}/include"
        -Wl,-soname,${soname} -o "${WORK}/${soname}"
        "${WORK}/encbase/common_session_params.cpp"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckAbiCatchesLayout: the swapped copy did not build")
endif()
execute_process(
    COMMAND "${ABIDIFF}" --headers-dir2 "${WORK}" "${BASELINE}" "${WORK}/${soname}"
    OUTPUT_VARIABLE report
    RESULT_VARIABLE status)
# abidiff's exit status: bit 2 an ABI change, bit 3 an incompatible one.
math(EXPR change "${status} & 12")
if(change EQUAL 0)
    message(FATAL_ERROR "abidiff did not see two swapped members (exit ${status}):\n${report}")
endif()
message(STATUS "CheckAbiCatchesLayout: abidiff saw the swap (exit ${status}):\n${report}")

# The guard: at the release's version the change fails and names the way
# out; at the next version it passes.
file(STRINGS "${RELEASE_FILE}" release LIMIT_COUNT 1)
string(REPLACE "." ";" parts "${release}")
list(GET parts 0 major)
math(EXPR next_major "${major} + 1")
foreach(case IN ITEMS "${release}|fails" "${next_major}.0.0|passes")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 version)
    list(GET case 1 expected)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -DABIDIFF=${ABIDIFF} -DBASELINE=${BASELINE}
            -DLIBRARY=${WORK}/${soname} -DHEADERS=${WORK} -DVERSION=${version}
            -DRELEASE_FILE=${RELEASE_FILE} -P "${CMAKE_CURRENT_LIST_DIR}/CheckAbi.cmake"
        OUTPUT_VARIABLE out
        ERROR_VARIABLE out
        RESULT_VARIABLE status)
    if(expected STREQUAL "fails" AND (status EQUAL 0 OR NOT out MATCHES "scripts/bump-version.sh"))
        message(FATAL_ERROR "CheckAbi let the swap pass at the release's version ${version} "
            "or did not name the bump (exit ${status}):\n${out}")
    elseif(expected STREQUAL "passes" AND NOT status EQUAL 0)
        message(FATAL_ERROR "CheckAbi failed the swap at the moved version ${version} "
            "(exit ${status}):\n${out}")
    endif()
    message(STATUS "CheckAbi at version ${version} (release ${release}) ${expected}")
endforeach()
