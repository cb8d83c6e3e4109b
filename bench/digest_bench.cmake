find_package(CURL REQUIRED)
set(BENCH_LIBS CURL::libcurl OpenSSL::Crypto)
