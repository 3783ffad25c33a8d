// The stand-in phone: asynchronous Beast operations driven by the caller's
// thread with a deadline, so a read that times out can be resumed.
#include "server/phone_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "signaling/messages.h"

namespace vantrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Nothing else runs ioc_; every operation drives it on the caller's thread until its handler runs
// or the deadline passes.
PhoneClient::PhoneClient() : ws_(ioc_) {}

// Closing the socket on destruction cancels any read left pending.
PhoneClient::~PhoneClient() {
  Close();
}

Result<std::unique_ptr<PhoneClient>> PhoneClient::Dial(const std::string& host, uint16_t port,
                                                       const std::string& path,
                                                       std::chrono::milliseconds timeout) {
  // One deadline covers connect and handshake together. The stream's expiry guards the connect,
  // then is cleared, and the WebSocket handshake timeout guards the upgrade.
  std::unique_ptr<PhoneClient> p(new PhoneClient());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = false;
  beast::error_code result;
  tcp::endpoint ep(asio::ip::make_address(host), port);
  auto& stream = beast::get_lowest_layer(p->ws_);
  stream.expires_after(timeout);
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    stream.socket().set_option(tcp::no_delay(true));
    stream.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    // No idle timeout, so a quiet connection stays open however long the caller waits between
    // reads.
    t.idle_timeout = websocket::stream_base::none();
    p->ws_.set_option(t);
    p->ws_.async_handshake(host + ":" + std::to_string(port), path, [&](beast::error_code hec) {
      result = hec;
      done = true;
    });
  });
  // run_one_until returns 0 once the deadline passes or no work remains, which ends the loop.
  while (!done && p->ioc_.run_one_until(deadline)) {
  }
  if (!done) return Fail("dial timed out");
  if (result) return Fail("dial: " + result.message());
  return p;
}

Status PhoneClient::Write(std::string_view data, bool binary, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = false;
  beast::error_code result;
  // The frame type is set per write, so text and binary sends can alternate.
  ws_.binary(binary);
  ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  // The previous call may have left ioc_ stopped after running out of work; restart lets it run
  // again.
  ioc_.restart();
  while (!done && ioc_.run_one_until(deadline)) {
  }
  if (!done) {
    // The write cannot be left behind referring to data; give up the socket.
    Close();
    // Closing cancels the write; running until its handler fires ensures nothing pending still
    // refers to data or these locals.
    while (!done && ioc_.run_one()) {
    }
    return Fail("write timed out");
  }
  if (result) return Fail(result.message());
  return {};
}

Status PhoneClient::SendText(std::string_view text) {
  return Write(text, false, std::chrono::seconds(10));
}

Status PhoneClient::SendBinary(std::string_view data) {
  return Write(data, true, std::chrono::seconds(10));
}

Status PhoneClient::Send(std::string_view type, const std::string& room,
                         std::optional<std::string_view> rawData) {
  // Absent raw data is encoded as an empty string.
  auto text = signaling::EncodeMessage(
      signaling::Message{std::string(type), room, rawData ? std::string(*rawData) : ""});
  if (!text) return Fail(text.error());
  return SendText(*text);
}

Status PhoneClient::Join(const std::string& room, const std::string& pin) {
  return Send(signaling::type::kJoinRoom, room, ToText(Json{{"pin", pin}, {"role", "phone"}}));
}

Result<std::string> PhoneClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A read is started only if none is pending. A read that timed out stays pending, and the next
  // call waits on it again instead of starting a second one.
  if (!reading_) {
    reading_ = true;
    readDone_ = false;
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      readError_ = ec;
      readDone_ = true;
    });
  }
  ioc_.restart();
  while (!readDone_ && ioc_.run_one_until(deadline)) {
  }
  // reading_ stays true here, so the message is picked up by a later Read.
  if (!readDone_) return Fail("read timed out");
  reading_ = false;
  if (readError_) return Fail(readError_.message());
  // Copies the message out and empties the buffer so the next read starts from nothing.
  std::string out = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  return out;
}

Result<Json> PhoneClient::ReadJson(std::chrono::milliseconds timeout) {
  auto text = Read(timeout);
  if (!text) return Fail(text.error());
  auto obj = DecodeObject(*text);
  if (!obj) return Fail("not a JSON object: " + *text);
  return *obj;
}

// Errors from closing are ignored; Close can run more than once, from Write's timeout and from the
// destructor.
void PhoneClient::Close() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace vantrel::server
