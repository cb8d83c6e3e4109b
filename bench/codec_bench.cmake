find_package(OpenSSL REQUIRED)
set(BENCH_LIBS OpenSSL::Crypto)
