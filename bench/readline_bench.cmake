# The benchmark interposes recv, read and poll to count system calls: its
# own definitions must be exported so the libraries' calls bind to them.
set(BENCH_LIBS -rdynamic ${CMAKE_DL_LIBS})
