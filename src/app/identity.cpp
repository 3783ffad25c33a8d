// Session identity and pairing payload.
#include "app/identity.h"

#include "common/random.h"
#include "common/strings.h"

namespace vantrel {

SessionIdentity SessionIdentityFromDraws(uint32_t idDraw, uint32_t pinDraw) {
  return {Sprintf("qor-%u", idDraw), Sprintf("%04u", pinDraw)};
}

SessionIdentity NewSessionIdentity() {
  uint32_t id = UniformRandom(100000);
  uint32_t pin = UniformRandom(10000);
  return SessionIdentityFromDraws(id, pin);
}

std::string PairingPayload(const SessionIdentity& id) {
  return "QOR|" + id.sessionID + "|" + id.pin;
}

OrderedJson SessionInfo(const SessionIdentity& id) {
  OrderedJson info = OrderedJson::object();
  info["pin"] = id.pin;
  info["sessionId"] = id.sessionID;
  return info;
}

}  // namespace vantrel
