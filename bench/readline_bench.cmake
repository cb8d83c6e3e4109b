# The benchmark interposes recv, read and poll to count system calls: its
# own definitions must be exported so the libraries' calls bind to them.
# recv and read are the shared interposers of tests/support.
set(BENCH_LIBS -rdynamic ${CMAKE_DL_LIBS})
set(BENCH_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/interpose_io.cpp)
