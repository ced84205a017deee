/*
 * Answers STUN, UPnP and NAT-PMP requests on real sockets, so that a test can script what a
 * gateway says and then read what it was asked. Constructors open and bind the sockets on the
 * caller's thread and spawn the receive loops last, so a loop starts with its setup complete. From
 * then on the loops run on the one thread of the server's Runner, while state that tests read or
 * change meanwhile is atomic or behind a mutex. Destructors close the sockets on that same thread
 * through run_now, which ends the loops, and the Runner then stops and joins it.
 */
#include "tests/nat/standins.h"

#include <arpa/inet.h>

#include <cstring>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/endpoint.h"
#include "webrtc/stun/message.h"

namespace tavro::testing::nat {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a loop can
// tell a closed socket from an error it can skip.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

udp::endpoint udp_ep(const base::SocketAddr& a) { return base::to_endpoint<udp::endpoint>(a); }

// A plain text search, not an XML parser: "<NewExternalPort>5000</NewExternalPort>" gives "5000".
// An opening tag with attributes is not matched, and a missing opening or closing tag gives an
// empty string.
std::string arg_of(const std::string& body, const std::string& name) {
  auto open = "<" + name + ">";
  auto a = body.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = body.find("</" + name + ">", a);
  return b == std::string::npos ? std::string{} : body.substr(a, b - a);
}

// Used for both the advertised service type and the namespace of the SOAP answers, so the two
// cannot drift apart.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The arguments go in unescaped, so callers must pass well-formed XML elements, or an empty string
// for an action that returns nothing.
std::string soap_ok(const std::string& action, const std::string& args) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0}Response xmlns:u=\"{1}\">{2}"
      "</u:{0}Response></s:Body></s:Envelope>",
      action, kService, args);
}

// UPnP puts its own error code inside a SOAP fault; soap() pairs this body with HTTP status 500.
std::string soap_error(int code, const std::string& text) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
      "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
      "<errorCode>{}</errorCode><errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>"
      "</s:Envelope>",
      code, text);
}

// Connection: close matches handle(), which serves one request per connection. Any status but 200
// gets the reason text of a 500.
std::string http_response(int status, const std::string& type, const std::string& body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     status == 200 ? "OK" : "Internal Server Error", type, body.size(), body);
}

}  // namespace

// thread_ is declared after io_ and work_, so both exist when the thread starts. The work guard
// keeps run() from returning before the first loop is spawned.
Runner::Runner() : thread_([this] { io_.run(); }) {}
// Capturing f and done by reference works because the caller blocks until the handler has run.
// Calling this from the runner's own thread would wait forever, as would a call after the context
// has stopped. f must not throw, since the exception would leave the thread's function and end the
// process.
void Runner::run_now(std::function<void()> f) {
  std::promise<void> done;
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// stop() makes run() return even if coroutines are still suspended, for example on a delay timer.
// The join comes before the members go, so no handler is running when io_ is destroyed.
Runner::~Runner() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// --- STUN -------------------------------------------------------------------------------

struct StunServer::Impl {
  udp::socket socket;
  Script script;
  // Points at the counter inside the owning StunServer, so it must not be touched once that
  // server's destructor has closed the socket.
  std::atomic<int>* requests;
  explicit Impl(asio::io_context& io, Script s, std::atomic<int>* r) : socket(io), script(std::move(s)), requests(r) {}

  // self keeps this Impl alive for the loop, and delayed answers take their own copy of it.
  asio::awaitable<void> serve(std::shared_ptr<Impl> self) {
    std::array<std::uint8_t, 1500> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_tuple);
      // The is_open() check covers a datagram that had already completed when the socket was
      // closed: the loop then ends before it reaches the server's counter.
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      auto m = webrtc::stun::Message::parse(std::span<const std::uint8_t>(buf.data(), n));
      if (!m || m->cls() != webrtc::stun::Class::Request || m->method() != webrtc::stun::kBinding) continue;
      // Counted before the silent check, so a test can see that a request arrived even though it
      // gets no answer.
      ++*requests;
      if (script.silent) continue;
      auto src = base::SocketAddr::from_sockaddr(from.data());
      base::SocketAddr mapped = script.mapped.value_or(base::SocketAddr(src->ip().unmapped(), src->port()));
      auto answer = webrtc::stun::Builder(webrtc::stun::Class::Success, webrtc::stun::kBinding, m->transaction_id())
                        .xor_mapped_address(mapped)
                        .build();
      if (script.delay.count() > 0) {
        // The wait gets a coroutine of its own so that the loop goes on receiving, and several
        // answers can be pending at once. answer and from are copied because the loop's variables
        // are gone by then.
        asio::co_spawn(
            socket.get_executor(),
            [self, answer, from]() -> asio::awaitable<void> {
              asio::steady_timer t(self->socket.get_executor(), self->script.delay);
              co_await t.async_wait(use_tuple);
              boost::system::error_code ec;
              // The socket may have been closed during the delay; the error code keeps that from
              // throwing.
              self->socket.send_to(asio::buffer(answer), from, 0, ec);
            },
            asio::detached);
      } else {
        socket.send_to(asio::buffer(answer), from, 0, ec);
      }
    }
  }
};

StunServer::StunServer(const base::SocketAddr& bind, Script script) {
  impl_ = std::make_shared<Impl>(runner_.io(), std::move(script), &requests_);
  auto ep = udp_ep(bind);
  impl_->socket.open(ep.protocol());
  impl_->socket.bind(ep);
  // Read back after the bind, so that binding to port 0 yields the port the system chose.
  address_ = *base::SocketAddr::from_sockaddr(impl_->socket.local_endpoint().data());
  asio::co_spawn(runner_.io(), impl_->serve(impl_), asio::detached);
}

StunServer::~StunServer() {
  // An asio socket must not be used from two threads at once, so the close runs where the loop
  // runs. It completes the pending receive with operation_aborted.
  runner_.run_now([impl = impl_] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
}

// --- IGD ----------------------------------------------------------------------------------

struct Igd::Impl {
  explicit Impl(asio::io_context& io) : ssdp(io), http(io) {}
  udp::socket ssdp;
  tcp::acceptor http;
  std::string external_ip;
  std::string location;
  // Guards the table, the action log, the search count and the delay. external_ip and location are
  // set before the loops start and stay unchanged afterwards.
  mutable std::mutex mu;
  // Keyed by external port alone, so mappings for TCP and UDP on one port share an entry.
  std::map<std::uint16_t, Mapping> table;
  std::vector<std::string> actions;
  int searches = 0;
  std::chrono::milliseconds external_ip_delay{0};

  // The WANIPConnection service sits two device levels below the root, next to an unrelated
  // service on the way, so a client has to walk the nested lists to find /ctl. Its paths are
  // relative to the address in LOCATION.
  std::string description() const {
    return fmt::format(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        "</deviceType><friendlyName>test gateway</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cif</controlURL><eventSubURL>/ev</eventSubURL>"
        "<SCPDURL>/cif.xml</SCPDURL></service></serviceList><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>{}"
        "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL>"
        "<eventSubURL>/ev</eventSubURL><SCPDURL>/ip.xml</SCPDURL></service></serviceList></device></deviceList>"
        "</device></deviceList></device></root>",
        kService);
  }

  // Returns the HTTP status and the body. Actions are logged before they are judged, so refused
  // and unknown ones show up in actions() too.
  std::pair<int, std::string> soap(const std::string& action, const std::string& body) {
    std::lock_guard lock(mu);
    actions.push_back(action);
    if (action == "GetStatusInfo")
      return {200, soap_ok(action, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>"
                                   "ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>")};
    if (action == "GetExternalIPAddress") {
      if (external_ip.empty()) return {500, soap_error(501, "ActionFailed")};
      return {200, soap_ok(action, "<NewExternalIPAddress>" + external_ip + "</NewExternalIPAddress>")};
    }
    if (action == "AddPortMapping") {
      auto port = static_cast<std::uint16_t>(std::stoi(arg_of(body, "NewExternalPort")));
      Mapping m{arg_of(body, "NewInternalClient"),
                static_cast<std::uint16_t>(std::stoi(arg_of(body, "NewInternalPort"))),
                arg_of(body, "NewPortMappingDescription")};
      auto it = table.find(port);
      if (it != table.end() && (it->second.client != m.client || it->second.internal_port != m.internal_port))
        return {500, soap_error(718, "ConflictInMappingEntry")};
      table[port] = m;
      return {200, soap_ok(action, "")};
    }
    if (action == "DeletePortMapping") {
      auto port = static_cast<std::uint16_t>(std::stoi(arg_of(body, "NewExternalPort")));
      // The client is not compared, so a delete also removes an entry made by occupy(). A port
      // without an entry gives 714.
      if (table.erase(port) == 0) return {500, soap_error(714, "NoSuchEntryInArray")};
      return {200, soap_ok(action, "")};
    }
    // AddAnyPortMapping is not an action of version 1.
    return {500, soap_error(401, "Invalid Action")};
  }

  // `self` keeps the stand-in alive for as long as the loop runs.
  asio::awaitable<void> serve_ssdp([[maybe_unused]] std::shared_ptr<Impl> self) {
    std::array<char, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await ssdp.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !ssdp.is_open()) co_return;
      if (ec) continue;
      std::string req(buf.data(), n);
      // The text must start with M-SEARCH, which leaves out other traffic to the group such as
      // NOTIFY. The search target is not examined: any search gets the same gateway answer.
      if (req.find("M-SEARCH") != 0) continue;
      {
        std::lock_guard lock(mu);
        ++searches;
      }
      std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "EXT:\r\nSERVER: Linux UPnP/1.0 test/1\r\nLOCATION: {}\r\n\r\n",
          location);
      // Goes straight back to the searcher's own address and port, not to the multicast group.
      ssdp.send_to(asio::buffer(answer), from, 0, ec);
    }
  }

  asio::awaitable<void> serve_http(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await http.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted || !http.is_open()) co_return;
      if (ec) continue;
      // Connections run in coroutines of their own, so a delayed answer does not hold up the next
      // accept.
      asio::co_spawn(http.get_executor(), handle(self, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, tcp::socket sock) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(sock, in, "\r\n\r\n", use_tuple);
    if (ec) co_return;
    // n counts up to and including the blank line, but the read may have taken in more. What
    // remains after consume(n) is the start of the body.
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    in.consume(n);
    std::size_t length = 0;
    // Header names are matched in three common spellings. With none found, length stays 0 and no
    // further body is read.
    for (const char* h : {"Content-Length:", "CONTENT-LENGTH:", "content-length:"})
      if (auto p = head.find(h); p != std::string::npos) length = std::stoul(head.substr(p + std::strlen(h)));
    std::string body(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    // With a length of 600 and 200 bytes already buffered, this reads until 600 are there. If the
    // client closes early, the request is handled with what has arrived.
    while (body.size() < length) {
      std::array<char, 4096> chunk;
      auto [rec, m] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
      if (rec) break;
      body.append(chunk.data(), m);
    }
    std::string response;
    if (head.starts_with("GET")) {
      response = http_response(200, "text/xml", self->description());
    } else {
      std::string action;
      for (const char* h : {"SOAPAction:", "SOAPACTION:", "soapaction:"})
        if (auto p = head.find(h); p != std::string::npos) {
          auto line = head.substr(p, head.find("\r\n", p) - p);
          auto hash = line.find('#');
          // From SOAPAction: "...:1#AddPortMapping" this keeps AddPortMapping with its closing
          // quote, which the next loop strips. Without a '#' the action stays empty and soap()
          // answers 401.
          if (hash != std::string::npos) action = line.substr(hash + 1);
        }
      while (!action.empty() && (action.back() == '"' || action.back() == ' ')) action.pop_back();
      auto [status, xml] = self->soap(action, body);
      response = http_response(status, "text/xml; charset=\"utf-8\"", xml);
      std::chrono::milliseconds delay{0};
      {
        // soap() takes this mutex itself and has released it by now. The scope also ends before
        // the wait below, so the lock is not held across a suspension.
        std::lock_guard lock(self->mu);
        // Any entry in the table turns the delay on, including one made by occupy().
        if (action == "GetExternalIPAddress" && !self->table.empty()) delay = self->external_ip_delay;
      }
      if (delay.count() > 0) {
        asio::steady_timer t(sock.get_executor(), delay);
        co_await t.async_wait(use_tuple);
      }
    }
    co_await asio::async_write(sock, asio::buffer(response), use_tuple);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

Igd::Igd(const base::IpAddr& http_ip, std::string external_ip) {
  impl_ = std::make_shared<Impl>(runner_.io());
  impl_->external_ip = std::move(external_ip);
  // Port 0 lets the system pick a free port, which clients learn from the LOCATION line of the
  // search answer.
  auto ep = base::to_endpoint<tcp::endpoint>(base::SocketAddr(http_ip, 0));
  impl_->http.open(ep.protocol());
  impl_->http.set_option(tcp::acceptor::reuse_address(true));
  impl_->http.bind(ep);
  impl_->http.listen();
  impl_->location = fmt::format("http://{}:{}/desc.xml", http_ip, impl_->http.local_endpoint().port());

  auto group = asio::ip::make_address_v4("239.255.255.250");
  impl_->ssdp.open(udp::v4());
  impl_->ssdp.set_option(udp::socket::reuse_address(true));
  impl_->ssdp.bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
  boost::system::error_code ec;
  // Join errors are ignored here and below: this join needs a route to pick an interface, and the
  // second may find the group already joined there.
  impl_->ssdp.set_option(asio::ip::multicast::join_group(group), ec);
  if (http_ip.is_v4()) {
    auto b = http_ip.v4_bytes();
    // Joins again on the interface that holds http_ip, so searches arrive on the gateway's own
    // network whatever the default route is.
    impl_->ssdp.set_option(asio::ip::multicast::join_group(group, asio::ip::address_v4(b)), ec);
  }
  asio::co_spawn(runner_.io(), impl_->serve_ssdp(impl_), asio::detached);
  asio::co_spawn(runner_.io(), impl_->serve_http(impl_), asio::detached);
}

Igd::~Igd() {
  // Both sockets close in one step on the runner's thread, which ends both loops. Connections
  // already accepted have sockets of their own.
  runner_.run_now([impl = impl_] {
    boost::system::error_code ec;
    impl->ssdp.close(ec);
    impl->http.close(ec);
  });
}

std::map<std::uint16_t, Igd::Mapping> Igd::table() const {
  std::lock_guard lock(impl_->mu);
  return impl_->table;
}

void Igd::occupy(std::uint16_t external_port) {
  std::lock_guard lock(impl_->mu);
  // Replaces whatever entry the port had.
  impl_->table[external_port] = Mapping{"10.77.0.99", external_port, "other"};
}

std::vector<std::string> Igd::actions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->actions;
}

void Igd::delay_external_ip(std::chrono::milliseconds d) {
  // Applies to requests handled from now on; a wait that has already begun keeps its old length.
  std::lock_guard lock(impl_->mu);
  impl_->external_ip_delay = d;
}

int Igd::searches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->searches;
}

// --- NAT-PMP ------------------------------------------------------------------------------

struct NatPmpGateway::Impl {
  explicit Impl(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  Script script;
  // Guards the table and the request count. The script is set before the loop starts and stays
  // unchanged.
  mutable std::mutex mu;
  std::map<std::uint16_t, std::uint16_t> table;
  int requests = 0;

  // `self` keeps the stand-in alive for as long as the loop runs.
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Impl> self) {
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      // The length is checked before the loop relies on the opcode in buf[1]. The first byte is
      // the protocol version, which is 0 for NAT-PMP.
      if (ec || n < 2 || buf[0] != 0) continue;
      std::vector<std::uint8_t> out;
      // Appends in network byte order: 5351 is 0x14E7 and goes out as 0x14, 0xE7.
      auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
      };
      auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v >> 16));
        put16(static_cast<std::uint16_t>(v));
      };
      {
        std::lock_guard lock(mu);
        // Counts version 0 datagrams of two bytes or more, including those that get no answer
        // further down.
        ++requests;
        if (buf[1] == 0 && n == 2) {
          // An answer's opcode is the request's plus 128. With the result code, the seconds field
          // and the IPv4 address it comes to 2 + 2 + 4 + 4 = 12 bytes, so the scripted address
          // must be IPv4.
          out = {0, 128};
          put16(0);
          put32(1000);
          auto b = script.external_ip.v4_bytes();
          out.insert(out.end(), b.begin(), b.end());
        } else if (buf[1] == 1 && n == 12) {
          std::uint16_t priv = static_cast<std::uint16_t>(buf[4] << 8 | buf[5]);
          std::uint16_t pub = static_cast<std::uint16_t>(buf[6] << 8 | buf[7]);
          // The bytes are widened before the shift, because a top byte of 0x80 or more would not
          // fit a signed int when moved up by 24.
          std::uint32_t life = std::uint32_t{buf[8]} << 24 | std::uint32_t{buf[9]} << 16 |
                               std::uint32_t{buf[10]} << 8 | buf[11];
          // A lifetime of 0 asks for removal and is answered with public port 0. Removing a port
          // that has no mapping succeeds too, unlike in the UPnP gateway.
          if (life == 0) {
            table.erase(priv);
            pub = 0;
          } else {
            // With a grant of 45000, a request suggesting 40000 gets 45000, and the table records
            // that port too. Asking again for the same private port overwrites its entry.
            if (script.grant) pub = script.grant;
            table[priv] = pub;
          }
          out = {0, 129};
          put16(0);
          put32(1000);
          put16(priv);
          put16(pub);
          put32(life);
        } else {
          continue;
        }
      }
      // Sent after the lock is released. A failed send is ignored and the loop goes on.
      socket.send_to(asio::buffer(out), from, 0, ec);
    }
  }
};

NatPmpGateway::NatPmpGateway(const base::IpAddr& addr, Script script) {
  impl_ = std::make_shared<Impl>(runner_.io());
  impl_->script = script;
  auto ep = udp_ep(base::SocketAddr(addr, 5351));
  impl_->socket.open(ep.protocol());
  impl_->socket.bind(ep);
  asio::co_spawn(runner_.io(), impl_->serve(impl_), asio::detached);
}

NatPmpGateway::~NatPmpGateway() {
  runner_.run_now([impl = impl_] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
}

std::map<std::uint16_t, std::uint16_t> NatPmpGateway::table() const {
  // The caller gets a copy taken under the lock, so it can look at it while the loop keeps
  // changing the table.
  std::lock_guard lock(impl_->mu);
  return impl_->table;
}

int NatPmpGateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tavro::testing::nat
