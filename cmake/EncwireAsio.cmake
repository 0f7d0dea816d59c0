include_guard(GLOBAL)

# asio, header-only, for the libraries that run on it (the engine, the
# asynchronous client) and for tests built from their sources: a private
# link, never in a public header. ASIO_DISABLE_STD_ALIGNED_ALLOC: asio picks
# aligned_alloc or operator new by whether a standard header came before its
# own, so two sources could free with the other's function; one choice for
# all.
find_package(Threads REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET encwire_asio)
    add_library(encwire_asio INTERFACE)
    target_include_directories(encwire_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
    target_compile_definitions(encwire_asio INTERFACE
        ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
    target_link_libraries(encwire_asio INTERFACE Threads::Threads)
endif()
