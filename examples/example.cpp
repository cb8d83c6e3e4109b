// Uses the installed library through its umbrella header: queues a few
// camera requests in a TList and copies a frame header with qmemcpy.
#include <nvrkit/nvrkit.h>

#include <cstdio>
#include <cstring>

int main() {
  TList requests;
  const char* pages[] = {"/status", "/snapshot.jpg", "/ptz?move=left"};
  for (const char* page : pages) requests.insert(const_cast<char*>(page), static_cast<int>(strlen(page)) + 1);
  std::printf("queued %d camera requests\n", requests.count());
  char page[64];
  while (requests.remove(page)) std::printf("  next: %s\n", page);

  unsigned char header[8] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1f};
  unsigned char copy[8];
  qmemcpy(copy, header, sizeof header);
  std::printf("frame header copied: %s\n", std::memcmp(copy, header, sizeof header) == 0 ? "ok" : "MISMATCH");
  return std::memcmp(copy, header, sizeof header) == 0 ? 0 : 1;
}
