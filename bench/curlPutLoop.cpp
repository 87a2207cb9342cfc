// curlPutLoop ROOM-SEND-URL TOKEN COUNT BODY: the ceiling for the relay's
// Matrix side. Sends COUNT PUTs of BODY to ROOM-SEND-URL followed by a
// transaction ID, back to back on one easy handle and so on one kept-alive
// connection, with the headers the relay sends. Then prints its own peak and
// anonymous resident memory and the CPU time and context switches of the
// loop, and exits 1 on the first failure.
#include <curl/curl.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/curlHandles.h"

namespace {

size_t discardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

long cpuMicrosNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

long contextSwitchesNow() {
  std::ifstream status("/proc/self/status");
  long count = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:")) {
      count += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return count;
}

void printReport(long loopCpuMicros, long loopSwitches) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:") || line.starts_with("RssAnon:")) std::puts(line.c_str());
  }
  std::printf("CpuMicros: %ld\nSwitches: %ld\n", loopCpuMicros, loopSwitches);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOM-SEND-URL TOKEN COUNT BODY\n", argv[0]);
    return 2;
  }
  const std::string sendUrl = argv[1];
  const long count = std::stol(argv[3]);
  const std::string body = argv[4];

  curl_global_init(CURL_GLOBAL_DEFAULT);
  EasyHandle easy(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  list = curl_slist_append(list, (std::string("Authorization: Bearer ") + argv[2]).c_str());
  list = curl_slist_append(list, "Expect:");
  HeaderList headers(list);
  curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discardAnswer);

  long cpuAtStart = cpuMicrosNow();
  long switchesAtStart = contextSwitchesNow();
  for (long i = 1; i <= count; ++i) {
    // Nineteen digits, as long as most of the relay's random transaction IDs.
    char txnId[32];
    std::snprintf(txnId, sizeof txnId, "%ld", 1000000000000000000L + i);
    std::string url = sendUrl + txnId;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      std::fprintf(stderr, "PUT %s: %s, status %ld\n", url.c_str(), curl_easy_strerror(code),
                   status);
      return 1;
    }
  }
  printReport(cpuMicrosNow() - cpuAtStart, contextSwitchesNow() - switchesAtStart);
  return 0;
}
