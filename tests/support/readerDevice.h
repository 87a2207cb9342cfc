// A reader's device in an end-to-end encrypted room for the tests against the
// stand-in homeserver: readerDevice.mjs, an OlmMachine of the Matrix crypto
// package the relay ships, driven over its pipes. The test carries its keys
// to the stand-in and the to-device messages the relay sent back to it; it
// then decrypts the relay's events. Not synchronised: one thread owns it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakeHomeserver.h"
#include "platform/childProcess.h"

class ReaderDevice {
 public:
  // Starts the device `deviceId` of `userId`; failed() says whether it could.
  ReaderDevice(std::string userId, std::string deviceId);

  const std::string& userId() const { return userId_; }
  const std::string& deviceId() const { return deviceId_; }
  // Why the device could not start or answer, or "".
  const std::string& failed() const { return failure_; }
  // The body of the device's keys/upload, for FakeHomeserver::addDevice().
  const nlohmann::json& keysUpload() const { return keysUpload_; }

  // Takes the to-device messages of `sends` addressed to this device (those
  // it has not taken yet), as its /sync would hand them over, from
  // `sender`. Returns how many it decrypted.
  int receive(const std::vector<ToDeviceSend>& sends, const std::string& sender);
  // The decrypted event (type, content, ...) of the relay's `event` in
  // `roomId`, or the package's failure in "error".
  nlohmann::json decrypt(const DeliveredEvent& event, const std::string& sender,
                         const std::string& roomId = "!wren:localhost");

 private:
  nlohmann::json ask(const nlohmann::json& request);

  std::string userId_;
  std::string deviceId_;
  std::string failure_;
  nlohmann::json keysUpload_;
  size_t sendsTaken_ = 0;
  ChildProcess child_;
};
