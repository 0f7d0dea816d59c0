# Installs the build's libraries and tool to a fresh prefix and runs the tool
# from there: it must find its libraries by its run path alone, and the
# prefix must hold none of the Debian packages' own files.
#   cmake -DBUILD=dir -DPREFIX=dir -DLIBDIR=lib/x86_64-linux-gnu -DLIBRARIES=vexo,encbase,...
#         -P CheckInstall.cmake
file(REMOVE_RECURSE "${PREFIX}")
string(REPLACE "," ";" LIBRARIES "${LIBRARIES}")
foreach(component IN LISTS LIBRARIES ITEMS tools)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
        --component ${component} RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cmake --install of ${component} failed")
    endif()
endforeach()
execute_process(COMMAND env -u LD_LIBRARY_PATH "${PREFIX}/bin/encwire" endpoints --port 8080
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "127\\.0\\.0\\.1:8080")
    message(FATAL_ERROR "the installed tool does not run (${status}): ${err}")
endif()
file(GLOB_RECURSE debian_only "${PREFIX}/share/lintian/*" "${PREFIX}/share/doc/*/changelog.Debian.gz")
if(debian_only)
    message(FATAL_ERROR "a plain install holds the packages' own files: ${debian_only}")
endif()
message(STATUS "the tool runs from ${PREFIX}")
