/*
 * Runs Base64, MD5 and token calls from eight threads at once and compares the results with the
 * inputs and with digests computed beforehand on one thread. The inputs and digests are only read
 * while the threads run, and each thread counts mismatches in its own slot, which the main thread
 * reads after joining.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/base64.h"
#include "nvrkit/md5.h"
#include "nvrkit/token.h"

namespace {

// Every codec call keeps its state in its arguments: threads that each use
// their own strings and contexts get the same results as one thread alone.
TEST(CodecThreads, ParallelCallsGiveTheSingleThreadResults) {
  constexpr int kThreads = 8;
  std::vector<std::string> inputs;
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937 gen(static_cast<uint32_t>(t));
    // Lengths run from 1000 to 1679 and differ per thread, so a result leaking from one thread to
    // another would not match.
    std::string s(1000 + 97 * t, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    inputs.push_back(s);
  }
  auto md5_of = [](const std::string& s) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
    unsigned char d[16];
    MD5Final(d, &ctx);
    return std::string(reinterpret_cast<char*>(d), 16);
  };
  std::vector<std::string> digests;
  for (const auto& s : inputs) digests.push_back(md5_of(s));

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Fresh strings each round, since both codec calls append to their output.
        std::string text, back;
        b64_encode_v2(reinterpret_cast<const unsigned char*>(inputs[t].data()),
                      static_cast<unsigned>(inputs[t].size()), text);
        b64_decode_v2(text, back);
        if (back != inputs[t]) ++failures[t];
        if (md5_of(inputs[t]) != digests[t]) ++failures[t];
        std::string data = "ch=" + std::to_string(t) + "&round=" + std::to_string(round);
        // The longest text is 13 characters of data, at most 53 for the separators, seed and
        // token, and the terminator, so 128 is ample.
        char out[128];
        if (!GetDataWithToken(&data[0], out, sizeof out) || !IsDataWithTokenLegal(out)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

}  // namespace
