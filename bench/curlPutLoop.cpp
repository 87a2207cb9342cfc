// curlPutLoop ROOM-SEND-URL TOKEN COUNT BODY [MESSAGE CREATED-AT]: the
// ceiling for the relay's Matrix side. Sends COUNT PUTs of BODY to
// ROOM-SEND-URL followed by a transaction ID, back to back on one easy handle
// and so on one kept-alive connection, with the headers the relay sends. Then
// prints on standard error its own peak and anonymous resident memory and the
// CPU time and context switches of the loop, and exits 1 on the first failure.
//
// With MESSAGE and CREATED-AT it is the floor under the relay instead: the
// same loop doing only what the relay cannot leave out for each message. It
// takes MESSAGE from a second thread through the relay's no-backlog hand-over
// and writes on standard output, with the relay's own console functions, what
// the relay writes for a forwarded message (transaction ID, answer, creation
// time, message).
#include <curl/curl.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "color.h"
#include "platform/console.h"
#include "platform/curlHandles.h"
#include "platform/handOver.h"

namespace {

size_t keepAnswer(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

long cpuMicrosNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// Of every thread, including the floor's giver once it has ended.
long contextSwitchesNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void printReport(long loopCpuMicros, long loopSwitches) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:") || line.starts_with("RssAnon:")) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  std::fprintf(stderr, "CpuMicros: %ld\nSwitches: %ld\n", loopCpuMicros, loopSwitches);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s ROOM-SEND-URL TOKEN COUNT BODY [MESSAGE CREATED-AT]\n",
                 argv[0]);
    return 2;
  }
  const std::string sendUrl = argv[1];
  const long count = std::stol(argv[3]);
  const std::string body = argv[4];
  const bool isFloor = argc == 7;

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
  std::string answer;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);

  HandOver<std::string> messages;
  long cpuAtStart = cpuMicrosNow();
  long switchesAtStart = contextSwitchesNow();
  std::thread giver;
  if (isFloor) {
    // As the relay's connection task does, into the buffer the taker gave back.
    giver = std::thread([&messages, count, text = std::string_view(argv[5])] {
      for (long i = 1; i <= count; ++i) {
        messages.giveFilled([text](std::string& slot) { slot.assign(text); });
      }
      messages.close();
    });
  }
  std::string message;
  for (long i = 1; i <= count; ++i) {
    if (isFloor) messages.take(message);
    // Nineteen digits, as long as most of the relay's random transaction IDs.
    char txnId[32];
    std::snprintf(txnId, sizeof txnId, "%ld", 1000000000000000000L + i);
    std::string url = sendUrl + txnId;
    if (isFloor) Color::Green(txnId);
    answer.clear();
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      std::fprintf(stderr, "PUT %s: %s, status %ld\n", url.c_str(), curl_easy_strerror(code),
                   status);
      messages.stop();
      if (giver.joinable()) giver.join();
      return 1;
    }
    if (isFloor) {
      writeLine(answer);
      writeLine(argv[6]);
      writeOut("received DM sent to Matrix: ");
      Color::Green(message);
    }
  }
  if (giver.joinable()) giver.join();
  printReport(cpuMicrosNow() - cpuAtStart, contextSwitchesNow() - switchesAtStart);
  return 0;
}
