// Limits and delays of the signaling client, each with the reason for its
// value. Tests shorten the delays through ClientOptions, never by editing
// these.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::signaling {

// The whole opening handshake (name lookup, TCP, proxy CONNECT, TLS and the
// WebSocket upgrade) must finish within this time; a server that accepts the
// connection and then says nothing would otherwise hold Connect forever.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{45'000};

// Reconnection waits start here and double while below kReconnectDoubleBelow
// times the base (1, 2, 4, 8, 16, then 32 s for good): quick recovery from a
// blip, and at most two attempts a minute against a server that stays down.
inline constexpr std::chrono::milliseconds kReconnectBaseDelay{1'000};
inline constexpr int kReconnectDoubleBelow = 30;

// Largest incoming message accepted. Signaling payloads are session
// descriptions and candidates, a few kilobytes at most; anything far larger is
// a broken or hostile server and ends the connection (then reconnection).
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

}  // namespace vantrel::signaling
