// A REST call to a recorder service and its JSON answer: err_no and err_str.
//   rest_json HOST PORT "METHOD TARGET" [BODY]
#include <json-c/json.h>
#include <nvrkit/nvrkit.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT \"METHOD TARGET\" [BODY]\n", argv[0]);
    return 2;
  }
  RestRequestOptions options;
  options.host = argv[1];
  options.timeout = 5;
  std::string reply;
  const RestRequestResult result =
      rest_request(argv[3], argc == 5 ? argv[4] : "", reply, std::stoi(argv[2]), options);
  if (result.result != kRestOk) {
    std::printf("failed: %s (HTTP %d)\n", nvrkit_strerror(NvrResultFamily::kRest, result.result),
                result.http_status);
    return 1;
  }
  json_object* root = nullptr;
  int err_no = 0;
  std::string err_str;
  if (generic_parse_json_result(reply, &root, &err_no, err_str) != kRestOk) {
    std::printf("not JSON: %s\n", reply.c_str());
    return 1;
  }
  std::printf("err_no %d, err_str \"%s\"\n", err_no, err_str.c_str());
  json_object_put(root);
  return err_no == 0 ? 0 : 1;
}
