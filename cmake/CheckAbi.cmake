# Compares a shared library's ABI, as libabigail reads it with the public
# headers, with the baseline kept in the repository, which is that of the
# last release (abi/RELEASE names it). Prints abidiff's report of any change.
# A change fails while the version is still the release's: a caller built
# against that release would break. Once the version has moved on (the
# libraries' file names with it), the report is for reading and the check
# passes.
#   cmake -DABIDIFF=abidiff -DBASELINE=abi/x.abixml -DLIBRARY=libx.so
#         -DHEADERS=<include dir> -DVERSION=<this build's> -DRELEASE_FILE=abi/RELEASE
#         -P CheckAbi.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable ABIDIFF BASELINE LIBRARY HEADERS VERSION RELEASE_FILE)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "CheckAbi: ${variable} is not set")
    endif()
endforeach()
file(STRINGS "${RELEASE_FILE}" release LIMIT_COUNT 1 REGEX "^[0-9]+\\.[0-9]+\\.[0-9]+$")
if(NOT release)
    message(FATAL_ERROR "CheckAbi: ${RELEASE_FILE} holds no version (x.y.z)")
endif()
# A library new since the release has no baseline: no caller was built
# against it.
if(NOT EXISTS "${BASELINE}")
    if(NOT VERSION VERSION_GREATER release)
        message(FATAL_ERROR "CheckAbi: ${BASELINE} is missing, and the version ${VERSION} is "
            "the release's (${release}): every library of a release has its baseline")
    endif()
    message(STATUS "CheckAbi: ${LIBRARY} is new since release ${release}: no baseline")
    return()
endif()
execute_process(
    COMMAND "${ABIDIFF}" --no-added-syms --headers-dir2 "${HEADERS}" "${BASELINE}" "${LIBRARY}"
    OUTPUT_VARIABLE report
    ERROR_VARIABLE report
    RESULT_VARIABLE status)
if(NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "CheckAbi: ${ABIDIFF} did not run: ${status}")
endif()
# abidiff's exit status is a set of bits: 1 an error, 2 a usage error, 4 an
# ABI change, 8 an incompatible one (a symbol gone). Harmless changes are
# left out by default, added symbols by --no-added-syms, so bit 4 alone is
# a change that can still break a caller (a layout, a parameter's type).
math(EXPR failed "${status} & 3")
math(EXPR changed "${status} & 12")
if(NOT failed EQUAL 0)
    message(FATAL_ERROR "CheckAbi: abidiff failed on ${LIBRARY} (exit ${status}):\n${report}")
endif()
if(changed EQUAL 0)
    message(STATUS "CheckAbi: ${LIBRARY} matches ${BASELINE} (release ${release})")
elseif(NOT VERSION VERSION_GREATER release)
    message(FATAL_ERROR "The ABI of ${LIBRARY} differs from that of release ${release} "
        "(${BASELINE}, abidiff exit ${status}):\n${report}\n"
        "Callers built against ${release} would break, and the version is ${VERSION}, not past it. "
        "Move it: scripts/bump-version.sh <next version> (see CHANGELOG.md). "
        "The baselines are refreshed only at a release.")
else()
    message(STATUS "CheckAbi: the ABI of ${LIBRARY} differs from that of release ${release} "
        "(abidiff exit ${status}); the version has moved to ${VERSION}, so this passes:\n${report}")
endif()
