# What a benchmark that includes bench_server.h links: libcurl for its
# anchors, and tests/support's server_process (with the libcrypto it takes
# for its digests), which starts and stops the server.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
list(APPEND BENCH_LIBS CURL::libcurl OpenSSL::Crypto)
list(APPEND BENCH_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp)
