/*
 * Runs a small HTTP or HTTPS server on the loopback address that gives prepared answers by path
 * and records what was asked. One background thread accepts connections and serves them one at a
 * time, each for a single request. The test's thread changes answers and reads the record through
 * the same Impl, with the mutex guarding both. Destruction stops the loop and joins the thread.
 */
#include "tests/update_server/update_server.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tavro::update_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Answer redirect(std::string location) { return {302, "", {{"Location", std::move(location)}}}; }

struct UpdateServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    // The query is cut off, so "/a?b=1" is looked up and recorded as "/a". Without a question
    // mark, find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    Answer answer{404, "not found", {}};
    {
      // The answer is copied out under the lock and sent after its release, so a slow client
      // cannot block set() or requests().
      std::lock_guard lk(mutex);
      requests.push_back(std::string(req.method_string()) + " " + path);
      if (auto it = answers.find(path); it != answers.end()) answer = it->second;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    for (auto& [k, v] : answer.headers) res.set(k, v);
    res.set(http::field::connection, "close");
    res.body() = answer.body;
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void run() {
    while (!stop) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // The connection that ended the wait may be the destructor's own, which carries no request.
      if (stop) return;
      if (ec) continue;
      socket.set_option(asio::socket_base::linger(true, 1), ec);
      if (tls) {
        beast::ssl_stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(ssl::stream_base::server, ec);
        // A client that rejects the certificate ends only its own connection, and nothing is
        // recorded for it.
        if (ec) continue;
        serve(stream);
        stream.shutdown(ec);
      } else {
        serve(socket);
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
  }
};

UpdateServer::UpdateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<UpdateServer> UpdateServer::start(std::optional<signal_dev::CertPair> tls) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which base_url() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  auto* raw = impl.get();
  // The thread starts after listen(), so clients can connect as soon as start() returns. The raw
  // pointer stays valid because moving the unique_ptr does not move the Impl.
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<UpdateServer>(new UpdateServer(std::move(impl)));
}

UpdateServer::~UpdateServer() {
  // Has to be set before the connection below, or the loop could take that connection, go back to
  // accept and leave join() waiting.
  impl_->stop = true;
  // Wakes the blocking accept.
  asio::io_context io;
  tcp::socket poke(io);
  beast::error_code ec;
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

std::string UpdateServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port());
}

void UpdateServer::set(const std::string& path, Answer answer) {
  std::lock_guard lk(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

}  // namespace tavro::update_server
