// Sizes, counts and time-outs of the data-channel transport, each with the
// reason it has the value it has. Everything a remote peer can make us hold
// in memory is bounded by one of these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel::webrtc {

// Largest message we accept, advertised as a=max-message-size. Chromium sends
// up to this much in one message when we announce it (and only 64 KiB when we
// do not); it also bounds the reassembly buffer of each stream.
inline constexpr size_t kMaxMessageSize = 262144;

// What we assume the peer accepts when its offer names no a=max-message-size
// (the RFC 8841 default for a peer that does not say).
inline constexpr size_t kDefaultRemoteMaxMessageSize = 65536;

// All partially received messages of one connection together. Without I-DATA
// SCTP delivers one partial message at a time, so this is a safety net against
// a peer that leaves many streams half-sent.
inline constexpr size_t kMaxReassemblyBytes = 4 * 1024 * 1024;

// Bytes a sender may queue on one connection beyond what SCTP's send buffer
// holds. The agent's own senders wait at 256 KiB / 1 MiB of buffered amount,
// so this only stops a runaway caller (or a peer that never reads) from
// growing memory without end; a send past it fails.
inline constexpr size_t kMaxQueuedSendBytes = 16 * 1024 * 1024;

// SCTP socket buffers. 1 MiB of send buffer lets a bulk sender keep one
// buffered-amount ceiling (1 MiB) in flight; the receive buffer sets the window
// the peer may fill, four full-size messages.
inline constexpr int kSctpSendBufferBytes = 1024 * 1024;
inline constexpr int kSctpReceiveBufferBytes = 1024 * 1024;

// Kernel buffers of the UDP socket a connection settles on. The default
// (about 200 KiB) overflows while the loop thread is busy encrypting a bulk
// send: the peer's acknowledgements are then dropped and SCTP backs off.
// The kernel caps the request at net.core.rmem_max / wmem_max.
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

// Buffers of sent datagrams kept for the next ones: more than one burst of
// a congestion window's packets, about 300 KiB at most.
inline constexpr size_t kSpareDatagrams = 256;

// Streams negotiated in each direction (Chromium's own figure), and how many
// channels a peer may keep open at once. The agent uses a handful (terminals,
// proxy, file); more than this is a misbehaving peer, whose extra channels
// are refused by resetting their stream.
inline constexpr uint16_t kSctpStreams = 1024;
inline constexpr size_t kMaxOpenChannels = 256;

// Labels and protocols of our channels are short names; a longer one only
// costs memory, so its channel is refused.
inline constexpr size_t kMaxLabelBytes = 1024;

// SCTP port of both ends (the WebRTC convention) and the path MTU we give
// SCTP so that one DTLS record always fits an unfragmented UDP datagram,
// even through a TURN relay.
inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint32_t kSctpPathMtu = 1200;

// SCTP's congestion control: usrsctp's RTT-based module, which reacts to loss
// as the standard one does but stops widening the window once a wider one
// only lengthens the round trip. A browser reads its UDP socket on one busy
// thread; the standard window keeps that socket's queue full, so datagrams
// are lost there and the browser spends its time on large read batches.
// The option's number is missing from usrsctp's public header.
inline constexpr int kSctpPluggableCcOption = 0x00001202;       // SCTP_PLUGGABLE_CC
inline constexpr uint32_t kSctpCongestionControl = 0x00000003;  // SCTP_CC_RTCC

// An offer larger than this is not a browser's; we refuse it before parsing.
inline constexpr size_t kMaxOfferBytes = 64 * 1024;
// Remote candidates kept per connection (from the offer and trickled).
inline constexpr size_t kMaxRemoteCandidates = 64;

// How often the silence check runs: fine enough that "disconnected" and
// "failed" are reported within a quarter second of their time-outs.
inline constexpr std::chrono::milliseconds kSilenceCheckInterval{250};

// How long libnice keeps the selected pair's socket after the direct reader
// hands it back: longer than the 2.5 s at which a browser pings the pair it
// uses, so libnice sees the next nomination or the next of what it asked for.
inline constexpr std::chrono::milliseconds kReaderReturnDelay{3000};

// The tick that drives usrsctp's timers (retransmission, heartbeats, SACK
// delay) in place of its own timer thread.
inline constexpr std::chrono::milliseconds kSctpTimerTick{10};

}  // namespace vantrel::webrtc
