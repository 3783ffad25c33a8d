// Round trip of one signaling envelope on loopback: agent -> server -> phone
// -> server -> agent, with the agent's real client, the reference server and
// the stand-in phone echoing every "sdp-answer" back as an "sdp-offer". The
// reference is a plain Beast WebSocket echo (client -> server -> client)
// measured in the same run, so the ratio says what two relay hops, the
// envelope codec and the client's threads cost over the bare transport.
// Prints median and p99 latency and messages per second; asserts nothing.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "server/phone_client.h"
#include "server/signal_server.h"
#include "signaling/client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

namespace {

// The first kWarmup round trips of each path are run but left out of the figures; kRoundTrips are
// timed one at a time, then kPipelined messages are timed with at most kWindow unanswered at once.
constexpr int kWarmup = 200;
constexpr int kRoundTrips = 3000;
constexpr int kPipelined = 20000;
constexpr int kWindow = 32;
// With as_tuple, each co_await yields the error code inside a tuple instead of throwing, so every
// coroutine below checks it and returns on failure.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Figures {
  double medianUs = 0, p99Us = 0, sequentialPerSec = 0, pipelinedPerSec = 0;
};

// Sorts the samples in place, so us must not be empty. With 3000 samples the median is element
// 1500 and the p99 is element min(2999, 2970) = 2970. Sequential rate is samples divided by their
// summed time in seconds.
void Summarise(std::vector<double>& us, Figures& f) {
  std::sort(us.begin(), us.end());
  f.medianUs = us[us.size() / 2];
  f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  double total = 0;
  for (double v : us) total += v;
  f.sequentialPerSec = 1e6 * static_cast<double>(us.size()) / total;
}

// Produces a JSON text with a per-message seq and a 160-character sdp field, so its size grows
// only with the digits of seq; main prints Payload(0).size() as the data size.
std::string Payload(int seq) {
  return R"({"type":"answer","seq":)" + std::to_string(seq) + R"(,"sdp":")" +
         std::string(160, 'x') + "\"}";
}

// --- reference: plain Beast echo ---------------------------------------------

asio::awaitable<void> EchoSession(websocket::stream<beast::tcp_stream> ws) {
  // Accepts the WebSocket upgrade and then echoes each message in the frame type it arrived in; a
  // fresh buffer per loop holds only the current message.
  auto [aec] = co_await ws.async_accept(kNoThrow);
  if (aec) co_return;
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kNoThrow);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), kNoThrow);
    if (wec) co_return;
  }
}

asio::awaitable<void> EchoAccept(tcp::acceptor& acc) {
  for (;;) {
    // Any accept error ends the loop. Turning off Nagle keeps small echoes from being held back,
    // matching the client side.
    auto [ec, sock] = co_await acc.async_accept(kNoThrow);
    if (ec) co_return;
    sock.set_option(tcp::no_delay(true));
    // Each session runs detached on the acceptor's executor and owns the stream moved into it.
    asio::co_spawn(acc.get_executor(),
                   EchoSession(websocket::stream<beast::tcp_stream>(std::move(sock))),
                   asio::detached);
  }
}

Figures MeasureEcho() {
  asio::io_context serverIoc;
  // Port 0 lets the system pick a free port, which local_endpoint() reports to the client below.
  tcp::acceptor acc(serverIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(serverIoc, EchoAccept(acc), asio::detached);
  // The echo server has its own thread and io_context, while the client below makes blocking calls
  // on a second io_context from this thread.
  std::thread serverThread([&] { serverIoc.run(); });

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(acc.local_endpoint());
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);

  Figures f;
  std::vector<double> us;
  beast::flat_buffer buf;
  // Each sample spans one write and the read of its echo; the buffer is emptied after timing so
  // the next read starts clean.
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    std::string msg = Payload(i);
    auto t0 = Clock::now();
    ws.write(asio::buffer(msg));
    ws.read(buf);
    auto t1 = Clock::now();
    buf.consume(buf.size());
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Summarise(us, f);

  // Windowed: keep kWindow messages in flight.
  auto t0 = Clock::now();
  // Writes while fewer than kWindow messages are unanswered and some remain unsent, otherwise
  // blocks reading one echo. With kWindow 32, the first 32 writes go out before any read.
  int inFlight = 0, sent = 0, received = 0;
  while (received < kPipelined) {
    if (sent < kPipelined && inFlight < kWindow) {
      std::string msg = Payload(sent++);
      ws.write(asio::buffer(msg));
      ++inFlight;
      continue;
    }
    ws.read(buf);
    buf.consume(buf.size());
    --inFlight;
    ++received;
  }
  f.pipelinedPerSec = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();

  beast::error_code ec;
  // Closing the client socket makes the session's read fail so it returns; the server loop is then
  // stopped and its thread joined.
  beast::get_lowest_layer(ws).socket().close(ec);
  serverIoc.stop();
  serverThread.join();
  return f;
}

// --- the signaling path ----------------------------------------------------------

Figures MeasureSignaling() {
  // Listening on port 0; Port() later gives the bound one for both the agent's URL and the phone.
  server::ServerOptions options;
  options.listen = "127.0.0.1:0";
  server::SignalServer srv(options);
  if (!srv.Start()) std::abort();
  std::string url = "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/ws";

  std::mutex mu;
  std::condition_variable cv;
  int echoes = 0;
  bool peer = false;
  // The agent joins room "qor-bench" with PIN "2580"; the phone must join with the same pair for
  // the server to pair them.
  auto agent = signaling::NewClient(url, "qor-bench");
  agent->SetJoinData(Json{{"pin", "2580"}});
  // These callbacks run on the client's threads, so peer and echoes are only touched under mu and
  // each change wakes the waiters on cv.
  agent->OnPeerJoin = [&] {
    std::lock_guard lock(mu);
    peer = true;
    cv.notify_all();
  };
  agent->OnOffer = [&](const std::string&) {
    std::lock_guard lock(mu);
    ++echoes;
    cv.notify_all();
  };
  if (!agent->Connect(NewContext())) std::abort();

  auto phone = server::PhoneClient::Dial("127.0.0.1", srv.Port());
  if (!phone || !(*phone)->Join("qor-bench", "2580")) std::abort();
  // Takes the "joined" reply off the phone's connection before the echo thread starts reading.
  if (!(*phone)->Read()) std::abort();  // "joined"
  {
    std::unique_lock lock(mu);
    // Sending before the agent sees the phone join would leave the server no peer to relay to.
    cv.wait(lock, [&] { return peer; });
  }
  // The phone echoes each answer back as an offer, until the connection ends.
  std::thread echo([p = phone->get()] {
    for (;;) {
      auto m = p->Read(std::chrono::seconds(30));
      if (!m) return;
      auto obj = DecodeObject(*m);
      if (!obj) continue;
      if (!p->Send("sdp-offer", "qor-bench", ToText((*obj)["data"]))) return;
    }
  });

  // echoes counts every offer since the start, so n is the total expected so far, not a count for
  // one phase.
  auto waitEchoes = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return echoes >= n; });
  };

  Figures f;
  std::vector<double> us;
  // Each send waits for its own echo, so only one message is ever in flight.
  for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
    auto t0 = Clock::now();
    if (!agent->Send("sdp-answer", signaling::RawJson{Payload(i)})) std::abort();
    waitEchoes(i + 1);
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Summarise(us, f);

  // base is the echo count after the sequential phase (3200), so base + i - echoes is the number
  // sent but not yet echoed. At i = 40 with echoes = base + 10 that is 30, under 32, so the send
  // goes ahead.
  int base = kWarmup + kRoundTrips;
  auto t0 = Clock::now();
  for (int i = 0; i < kPipelined; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return base + i - echoes < kWindow; });
    }
    if (!agent->Send("sdp-answer", signaling::RawJson{Payload(i)})) std::abort();
  }
  // The clock stops only after the last echo arrives, so the rate covers complete round trips.
  waitEchoes(base + kPipelined);
  f.pipelinedPerSec = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();

  (void)agent->Close();
  (*phone)->Close();
  // The echo thread holds a raw pointer into phone, so it is joined while phone still exists.
  echo.join();
  srv.Stop();
  return f;
}

}  // namespace

int main() {
  // Connection log lines are discarded during both measurements and the sink is reset before the
  // table is printed.
  SetLogSink([](std::string_view) {});  // keep connection chatter out of the figures
  // The reference runs to completion before the signaling path starts, so the two never compete
  // for the processor.
  auto echo = MeasureEcho();
  auto sig = MeasureSignaling();
  SetLogSink(nullptr);

  std::printf("Envelope round trip on loopback, %d round trips after %d warm-up, %zu-byte data;\n",
              kRoundTrips, kWarmup, Payload(0).size());
  std::printf("throughput with %d messages in flight over %d messages.\n\n", kWindow, kPipelined);
  std::printf("%-44s %10s %10s %14s %14s\n", "path", "median us", "p99 us", "seq msgs/s",
              "window msgs/s");
  std::printf("%-44s %10.1f %10.1f %14.0f %14.0f\n", "Beast echo, client->server->client (ref)",
              echo.medianUs, echo.p99Us, echo.sequentialPerSec, echo.pipelinedPerSec);
  std::printf("%-44s %10.1f %10.1f %14.0f %14.0f\n", "agent->server->phone->server->agent",
              sig.medianUs, sig.p99Us, sig.sequentialPerSec, sig.pipelinedPerSec);
  // Latency ratios above 1 and throughput ratios below 1 both mean the signaling path is slower
  // than the bare echo.
  std::printf("%-44s %9.2fx %9.2fx %13.2fx %13.2fx\n", "signaling / reference",
              sig.medianUs / echo.medianUs, sig.p99Us / echo.p99Us,
              sig.sequentialPerSec / echo.sequentialPerSec,
              sig.pipelinedPerSec / echo.pipelinedPerSec);
  return 0;
}
