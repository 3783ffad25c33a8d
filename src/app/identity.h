// Session identity: the room id "qor-N" and the four-digit PIN shown in the
// pairing code, both drawn from the operating system's secure random source.
#pragma once

#include <string>

#include "common/json.h"

namespace vantrel {

struct SessionIdentity {
  std::string sessionID;
  std::string pin;
};

// A fresh identity: the id is drawn uniformly from 0..99999, then the PIN
// from 0..9999.
SessionIdentity NewSessionIdentity();
SessionIdentity SessionIdentityFromDraws(uint32_t idDraw, uint32_t pinDraw);

// "QOR|<sessionID>|<pin>", the text the phone reads from the QR code.
std::string PairingPayload(const SessionIdentity& id);

// The session-info object; a map, so its keys are written in ascending order.
OrderedJson SessionInfo(const SessionIdentity& id);

}  // namespace vantrel
