// An HTTPS request to a camera with a self-signed certificate, trusted by
// its pinned SHA-256 fingerprint.
//   pinned_tls HOST PORT sha256:AB:CD:...
#include <nvrkit/nvrkit.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT sha256:FINGERPRINT\n", argv[0]);
    return 2;
  }
  NvrTlsOptions tls;
  tls.trust = NvrTlsTrust::kPin;
  tls.pin = argv[3];
  std::string host = argv[1], request = "GET /", headers = "Host: " + host + "\r\n";
  THTTPSession session(&host[0], std::stoi(argv[2]), 5, true, false, nullptr, -1, false, &tls);
  if (session.sock < 0) {
    // The handshake or the pin failed: the reason names which.
    std::printf("TLS failed: %s\n", nvrkit_reason_name(nvrkit_last_reason()));
    return 7;
  }
  if (session.send_request(nullptr, nullptr, &request[0], nullptr, &headers[0]) != kHttpSent) return 3;
  std::vector<unsigned char> reply(65536);
  const int n = session.recv_result_v2(reply.data(), static_cast<int>(reply.size()));
  const std::string text(reinterpret_cast<char*>(reply.data()), n > 0 ? static_cast<size_t>(n) : 0);
  std::printf("pinned TLS: %s\n", text.substr(0, text.find('\r')).c_str());
  return text.empty() ? 1 : 0;
}
