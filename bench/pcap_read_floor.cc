// pcap_read_floor: the floor under every capture-file reader. Reads FILE with
// pcap_next_ex and does nothing with the frames but count them and their bytes,
// then prints "frames N bytes N".
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcap_read_floor FILE\n");
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(argv[1], err);
  if (p == nullptr) {
    std::fprintf(stderr, "pcap_read_floor: %s\n", err);
    return 1;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  uint64_t frames = 0, bytes = 0;
  int rc = 0;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    ++frames;
    bytes += h->caplen;
  }
  if (rc == PCAP_ERROR) std::fprintf(stderr, "pcap_read_floor: %s\n", pcap_geterr(p));
  pcap_close(p);
  std::printf("frames %llu bytes %llu\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(bytes));
  return rc == PCAP_ERROR ? 1 : 0;
}
