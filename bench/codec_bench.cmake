find_package(OpenSSL REQUIRED)
set(BENCH_LIBS OpenSSL::Crypto)
# The Base64 kernels are also timed on their own, one per vector path.
set(BENCH_INTERNAL ON)
