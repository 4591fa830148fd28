# make prove: the exhaustive comparison of the integer arithmetic with the float forms.
# Optimised and without sanitizers: it runs some 90 billion cases.
add_executable(prove ${CMAKE_SOURCE_DIR}/tools/prove/prove.cpp)
target_include_directories(prove PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/firmware)
target_compile_options(prove PRIVATE ${HOST_WARNINGS} -O2)
find_package(Threads REQUIRED)
target_link_libraries(prove PRIVATE Threads::Threads)
