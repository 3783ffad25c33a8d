// The pairing box printed on the console in headless mode: a framed title,
// the QR code of the pairing payload in half-block characters, and the
// session id and PIN in plain text.
#pragma once

#include <string>
#include <string_view>

#include "app/identity.h"

namespace vantrel {

// QR code of text at error-correction level M with a light quiet zone of four
// modules, two module rows per line. Light modules are drawn as blocks so the
// code reads on a dark terminal background.
std::string RenderQRHalfBlocks(std::string_view text);

std::string PairingBox(const SessionIdentity& id);

}  // namespace vantrel
