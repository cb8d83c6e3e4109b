// One request to a camera that asks for Digest: the session answers the
// challenge itself, and the reply's body is read whole.
//   digest_request HOST PORT PATH USER   (the password on standard input)
#include <nvrkit/nvrkit.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH USER < password\n", argv[0]);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  std::string host = argv[1], request = std::string("GET ") + argv[3], user = argv[4];
  std::string headers = "Host: " + host + "\r\n";
  // A waiting session: it connects, then sends the request without
  // credentials; reading the reply answers a 401's challenge (Digest, or
  // Basic when asked for Basic) with one more request on the same connection.
  nvrkit_set_http_basic_unasked(false);
  THTTPSession session(&host[0], std::stoi(argv[2]), 5, true, false, nullptr, -1, false);
  if (session.sock < 0) return 3;
  if (session.send_request(&user[0], &password[0], &request[0], nullptr, &headers[0]) != kHttpSent) return 3;
  std::vector<unsigned char> reply(1 << 20);
  const int n = session.recv_result_v2(reply.data(), static_cast<int>(reply.size()));
  const std::string text(reinterpret_cast<char*>(reply.data()), n > 0 ? static_cast<size_t>(n) : 0);
  std::printf("%s\n", text.substr(0, text.find('\r')).c_str());
  std::printf("answered with %s\n", nvrkit_auth_scheme_name(nvrkit_http_last_auth_scheme()));
  const size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) std::printf("body: %s", text.substr(body + 4).c_str());
  return text.compare(0, 12, "HTTP/1.1 200") == 0 ? 0 : 1;
}
