#include "matrixCryptoState.h"

#include <nlohmann/json.hpp>

#include "platform/jsonText.h"

using Json = nlohmann::ordered_json;

std::string cryptoStateText(const MatrixCryptoState& state) {
  return Json{{"user_id", state.userId},        {"device_id", state.deviceId},
              {"curve25519", state.curve25519}, {"ed25519", state.ed25519},
              {"since", state.since},           {"store", state.store}}
             .dump(1, '\t', false, Json::error_handler_t::replace) +
         "\n";
}

std::optional<MatrixCryptoState> cryptoStateIn(std::string_view content) {
  Json file = parseJsonText(content);
  if (!file.is_object()) return std::nullopt;
  auto since = file.find("since");
  if (since == file.end() || !since->is_string()) return std::nullopt;
  MatrixCryptoState state{stringMember(file, "user_id"),    stringMember(file, "device_id"),
                          stringMember(file, "curve25519"), stringMember(file, "ed25519"),
                          since->get<std::string>(),        stringMember(file, "store")};
  if (state.userId.empty() || state.deviceId.empty() || state.curve25519.empty() ||
      state.ed25519.empty() || state.store.empty()) {
    return std::nullopt;
  }
  return state;
}
