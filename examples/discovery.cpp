// Finds ONVIF cameras by WS-Discovery: a multicast probe on every usable
// interface, or directed probes to the addresses given.
//   discovery [PORT [ADDRESS...]]
#include <nvrkit/nvrkit.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  WsdProbeOptions options;
  options.timeout_ms = 1000;
  if (argc > 1) options.port = std::stoi(argv[1]);
  for (int i = 2; i < argc; ++i) options.directed.push_back(argv[i]);
  if (argc > 2) options.multicast = false;  // the addresses given only
  WsdProbeResult result;
  if (!wsd_probe(options, &result)) {
    std::fprintf(stderr, "discovery failed: %s\n", result.error.c_str());
    return 1;
  }
  for (const WsdDevice& d : result.devices)
    std::printf("%s %s %s %s\n", d.endpoint.c_str(), d.xaddrs.empty() ? "-" : d.xaddrs[0].c_str(),
                d.name.c_str(), d.hardware.c_str());
  std::printf("%zu device(s)\n", result.devices.size());
  return 0;
}
