// Limits of the reference signaling server, each with the reason for its
// value. Every one of them can be changed per instance through
// ServerLimits (the tests shorten the time-outs); these are the defaults.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::server {

// Largest message accepted from a client. Session descriptions with many
// candidates stay well under 16 KiB; 64 KiB leaves room and still stops a
// client from making the server buffer megabytes per connection.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Rooms alive at once, including recently emptied ones. A room costs little,
// but an unbounded number is a memory-exhaustion attack.
inline constexpr std::size_t kMaxRooms = 10'000;

// Connections from one IP address at once. An agent needs one per room it
// serves (owner plus guests) and a phone one; 16 covers a busy desktop with
// guests while keeping one host from taking the whole server.
inline constexpr int kMaxClientsPerAddress = 16;

// Connections at once, all addresses together.
inline constexpr int kMaxClients = 20'000;

// Time for the TCP connection to deliver a complete WebSocket upgrade. A
// client that connects and then stays silent holds a socket; give it a few
// seconds, not minutes.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

// A connection must send "join-room" within this time after the upgrade;
// connections that never join serve no one.
inline constexpr std::chrono::milliseconds kJoinTimeout{30'000};

// A connection from which nothing arrives for this long is dead. The server
// pings at half this time, so a live but quiet client (an agent waiting for
// its phone for hours) answers the ping and stays.
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};

// Wrong PINs accepted in one room before it refuses every phone. With four
// digits, five guesses give a stranger a 1 in 2000 chance; the agent gets a
// fresh room and PIN at its next rotation.
inline constexpr int kMaxWrongPins = 5;

// A room whose members have all left is kept this long, so that an agent
// reconnecting after a network blip finds its room (and its PIN lock) again.
inline constexpr std::chrono::milliseconds kEmptyRoomLinger{120'000};

// Bytes queued toward one client before the server gives up on it. A client
// that does not read would otherwise grow the queue without end.
inline constexpr std::size_t kMaxOutboxBytes = 1 << 20;

// Room ids are short tokens ("qor-12345"); anything longer is not ours.
inline constexpr std::size_t kMaxRoomIdLength = 64;

}  // namespace vantrel::server
