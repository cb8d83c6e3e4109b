# libcurl's happy eyeballs is the anchor.
find_package(CURL REQUIRED)
list(APPEND BENCH_LIBS CURL::libcurl)
