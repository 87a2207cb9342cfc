// The X Chat file path (bench/README.md): CPU per MB from the X download to
// the Matrix upload. The built relay forwards messages with one file each
// from the stand-in X Chat API (files really encrypted with the Chat XDK) to
// the stand-in homeserver; the CPU of the relay and its helper together is
// read from /proc. Beside it, the same ciphertext through a bare libcurl
// download and upload loop (no decryption), and the Chat XDK's own stream
// decryption of a file of the same size in a bare Node loop
// (bench/mediaFloor.mjs): together, what moving and opening the bytes cost
// without the relay.
//
//   mediaPath [FILES] [MB_PER_FILE]     (defaults 4 and 16)
#include <curl/curl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fakeHomeserver.h"
#include "fakeHttpServer.h"
#include "fakeXChatApi.h"
#include "platform/base64.h"
#include "platform/curlHandles.h"
#include "processCpu.h"
#include "relayProcess.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Describes one conversation in which the other member sends one message per file, each with a
// text and one attachment of the given size. The start time is one hour ahead of the present, in
// milliseconds and written as a string.
Json benchScript(size_t files, std::uint64_t bytesPerFile) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Json steps = Json::array();
  for (size_t i = 0; i < files; ++i) {
    steps.push_back({{"kind", "message"},
                     {"conversation", "1000-2001"},
                     {"sender", "2001"},
                     {"text", "file " + std::to_string(i)},
                     {"attachments",
                      {{{"kind", "file"},
                        {"filename", "f" + std::to_string(i) + ".pdf"},
                        {"size", bytesPerFile}}}}});
  }
  return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
              {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
              {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
              {"start_msec", std::to_string(now + 3600000)},
              {"steps", steps}};
}

// libcurl takes any return other than the full byte count as a write error and aborts the
// transfer, so even discarded bytes are reported as handled.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The bare loop: each ciphertext downloaded into memory and uploaded, on one
// easy handle; its own thread's CPU.
double bareCurlMicros(const std::vector<std::string>& ciphertexts) {
  // The path is the index after a slash, so "/3" serves ciphertexts[3]. curl_easy_perform() blocks
  // the calling thread, so the server answers from another one, and its CPU stays out of the
  // per-thread figure.
  FakeHttpServer server([&](const RecordedRequest& request, ResponseWriter& writer) {
    if (request.method == "GET") {
      size_t index = std::stoul(request.path.substr(1));
      writer.respond(200, ciphertexts[index], {{"Content-Type", "application/octet-stream"}});
    } else {
      writer.respond(200, R"({"content_uri":"mxc://bench/1"})");
    }
  });
  EasyHandle easy(curl_easy_init());
  double start = threadCpuMicros();
  for (size_t i = 0; i < ciphertexts.size(); ++i) {
    std::string body;
    // Reserved up front so that regrowing and copying the string does not add to the floor.
    body.reserve(ciphertexts[i].size());
    // Clears the options but keeps the open connection for reuse. Without it, the POST fields of
    // the previous round's upload would turn this download into a POST.
    curl_easy_reset(easy.get());
    std::string url = server.baseUrl() + "/" + std::to_string(i);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy.get()) != CURLE_OK) return -1;
    curl_easy_reset(easy.get());
    url = server.baseUrl() + "/_matrix/media/v3/upload";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer
    // ends.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    // The size is given explicitly because ciphertext can hold zero bytes, at which libcurl would
    // otherwise end the body.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(easy.get()) != CURLE_OK) return -1;
  }
  return threadCpuMicros() - start;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = argc > 1 ? std::stoul(argv[1]) : 4;
  std::uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 16;
  // A megabyte here is 1024 * 1024 bytes, so the default 16 gives 16777216 per file, and four
  // files make a total of 64 MB.
  std::uint64_t bytesPerFile = megabytes * 1024 * 1024;
  double totalMb = static_cast<double>(files * megabytes);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Json world = buildXChatWorld(benchScript(files, bytesPerFile));
  if (world.is_null()) return 1;
  std::vector<std::string> ciphertexts;
  for (const Json& event : world["conversations"][0]["events"]) {
    for (const Json& file : event.value("media", Json::array())) {
      ciphertexts.push_back(base64Decode(file["ciphertext"].get<std::string>()).value_or(""));
    }
  }

  FakeHomeserver homeserver;
  homeserver.setUploadLimit(bytesPerFile + 1024 * 1024);
  FakeXChatApi api(world);
  TempDir dir;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(api));
  writeXChatKeyFile(dir, world);
  // The settings and key files have to be in the directory before the process starts on it.
  RelayProcess relay(dir.path());
  auto polled = [&api] {
    for (const TwitterRequest& r : api.requests()) {
      if (r.request.path == "/2/chat/conversations") return true;
    }
    return false;
  };
  // Waits for the first request for the conversation list, at most about 1000 * 20 ms = 20 s.
  for (int i = 0; i < 1000 && !polled(); ++i) std::this_thread::sleep_for(20ms);
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  if (!polled() || !helper) {
    std::fprintf(stderr, "the relay did not start: %s\n", relay.stderrText().c_str());
    return 1;
  }
  // Read before any message is released, so start-up CPU is left out of the result.
  double relayBefore = cpuMicros(relay.pid());
  double helperBefore = cpuMicros(*helper);
  // Steps count from 0, so four files are released through step 3.
  api.releaseThrough(static_cast<int>(files) - 1);
  // Two events are awaited per message, which carries a text and a file: 8 for four files.
  if (!homeserver.waitForEvents(2 * files, 600s)) {
    std::fprintf(stderr, "the files did not arrive: %s\n", relay.stderrText().c_str());
    return 1;
  }
  // Read before the floors run, so that only the forwarding lies between the two readings. These
  // come from /proc in whole clock ticks, so very small runs give coarse figures.
  double relayMicros = cpuMicros(relay.pid()) - relayBefore;
  double helperMicros = cpuMicros(*helper) - helperBefore;

  double curlMicros = bareCurlMicros(ciphertexts);
  std::string floorCommand = std::string("node ") + WRENRELAY_SOURCE_DIR +
                             "/bench/mediaFloor.mjs " + std::to_string(files) + " " +
                             std::to_string(megabytes);
  FILE* floor = ::popen(floorCommand.c_str(), "r");
  std::string floorLine;
  if (floor != nullptr) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, floor) != nullptr) floorLine += buffer;
    ::pclose(floor);
  }
  // Parsing without exceptions turns empty or broken output into a value that is not an object,
  // and the time becomes -1. Otherwise cpu_ms is scaled to microseconds like the other figures.
  Json node = Json::parse(floorLine, nullptr, false);
  double nodeMicros = node.is_object() ? node.value("cpu_ms", 0.0) * 1000 : -1;

  std::printf("mediaPath: %zu files of %llu MB (%.0f MB)\n", files,
              static_cast<unsigned long long>(megabytes), totalMb);
  // Microseconds to milliseconds, then per megabyte: 128000 us over 64 MB prints as 2.00.
  std::printf("  relay + helper:      %7.2f ms CPU per MB (relay %.2f, helper %.2f)\n",
              (relayMicros + helperMicros) / 1000 / totalMb, relayMicros / 1000 / totalMb,
              helperMicros / 1000 / totalMb);
  std::printf("  bare libcurl loop:   %7.2f ms CPU per MB (download + upload, no decrypt)\n",
              curlMicros / 1000 / totalMb);
  std::printf("  bare XDK decrypt:    %7.2f ms CPU per MB (streamDecryptor, 64 KiB pieces)\n",
              nodeMicros / 1000 / totalMb);
  std::printf("  floor (sum):         %7.2f ms CPU per MB\n",
              (curlMicros + nodeMicros) / 1000 / totalMb);
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  curl_global_cleanup();
  return 0;
}
