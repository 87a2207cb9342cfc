// matrixCrypto.json: the relay's Matrix crypto device between runs (the
// crypto store's snapshot, the device it belongs to and its identity keys)
// and the /sync position read with it. Pure encoders and decoders; the file
// is read and written through platform/stateFile. Everything in it is a
// secret.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kMatrixCryptoFileName = "matrixCrypto.json";
// The store grows by an Olm session per reader device and a room key per
// rotation: a room of a few dozen devices stays far below this.
inline constexpr size_t kLargestCryptoFile = 32 * 1024 * 1024;

struct MatrixCryptoState {
  std::string userId;
  std::string deviceId;
  std::string curve25519;  // the identity keys the store was opened with
  std::string ed25519;
  std::string since;  // the last /sync's next_batch; empty before the first
  std::string store;  // base64 of the crypto store's snapshot
};

std::string cryptoStateText(const MatrixCryptoState& state);
// The state a file's content holds; nullopt unless it is an object of those
// texts with none but `since` empty.
std::optional<MatrixCryptoState> cryptoStateIn(std::string_view content);
