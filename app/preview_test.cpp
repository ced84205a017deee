/*
 * Uploads a generated JPEG to servers started by the test itself and checks the result handed
 * back, the bytes stored and served, and the log. The fixture starts a TLS signalling server,
 * makes its self-signed certificate acceptable to this process through SSL_CERT_FILE, and joins a
 * room as host to get the token. The second test uses the same certificate for a server with
 * scripted answers, so the handling of odd statuses is checked apart from the room logic.
 */
#include "app/preview.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/http.h"
#include "app/testing/temp_home.h"
#include "base/log.h"
#include "core/urls.h"
#include "media/preview.h"
#include "signal/signal.h"
#include "tests/signal_dev/server.h"
#include "tests/update_server/update_server.h"

namespace tavro::preview {
namespace {

namespace asio = boost::asio;
using core::protocol::ClientMsg;
using core::protocol::Role;

const core::id::RoomCode kRoom = *core::id::RoomCode::parse("K7M2QX");

// co_spawn must pass its completion handler a result even when the coroutine throws, so the result
// type has to be default constructible. The optional supplies that empty value for a T that has
// none.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = signal_dev::make_self_signed({"127.0.0.1"}).value();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // environment variable points to it.
    std::ofstream(home_.path() / "ca.pem") << tls.cert_pem;
    ::setenv("SSL_CERT_FILE", (home_.path() / "ca.pem").c_str(), 1);
    tls_ = tls;
    signal_dev::ServerOptions o;
    o.tls = tls;
    server_ = std::move(signal_dev::Server::start(std::move(o)).value());
    origin_ = core::urls::watch_origin(server_->base_url());
    ASSERT_TRUE(origin_.starts_with("https://"));
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // The host's resume token, as the welcome gives it.
  std::string host_token() {
    ClientMsg::Hello h;
    h.name = "desk";
    h.role = Role::Host;
    h.v = 1;
    // The join runs on the runtime's thread while the test thread blocks in get(), which also
    // rethrows what the coroutine threw.
    auto fut = asio::co_spawn(runtime_.io, optional_of(signal::join(server_->base_url(), kRoom, ClientMsg(h), {})),
                              asio::use_future);
    auto joined = fut.get();
    EXPECT_TRUE(joined && *joined);
    connection_ = std::make_unique<signal::Joined>(std::move(**joined));
    return *connection_->welcome.get_if<core::protocol::ServerMsg::Welcome>()->resume;
  }

  // The guard keeps run() from returning while there is nothing to do. The thread is declared last
  // because it uses io at once, and it is joined before io is destroyed.
  struct Runtime {
    Runtime() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~Runtime() {
      guard.reset();
      io.stop();
      thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
  };

  testing::TempHome home_;
  // Declared before connection_, so the connection is destroyed while its io_context still exists.
  Runtime runtime_;
  std::optional<signal_dev::CertPair> tls_;
  std::unique_ptr<signal_dev::Server> server_;
  std::unique_ptr<signal::Joined> connection_;
  std::string origin_;
};

std::vector<uint8_t> small_jpeg() {
  std::vector<uint8_t> rgb(64 * 48 * 3);
  // The cast wraps at 256, giving a varied pattern: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  return media::preview::encode_preview(rgb, 64, 48).value();
}

TEST_F(PreviewTest, TheHostsTokenUploadsAndThePictureIsServed) {
  auto token = host_token();
  auto jpeg = small_jpeg();
  base::log::Capture log;
  auto before = static_cast<uint64_t>(std::time(nullptr));
  auto result = upload(origin_, "K7M2QX", token, jpeg);
  EXPECT_TRUE(result.ok);
  EXPECT_GE(result.version, before);
  EXPECT_EQ(server_->preview(kRoom), std::string(jpeg.begin(), jpeg.end()));
  http::Request get;
  get.url = origin_ + "/p/K7M2QX.jpg?v=" + std::to_string(result.version);
  auto served = http::perform(get);
  ASSERT_TRUE(served) << served.error().text;
  EXPECT_EQ(served->body, std::string(jpeg.begin(), jpeg.end()));

  // Without the token (or with another) the server refuses, and the token never shows in the log.
  auto refused = upload(origin_, "K7M2QX", "not-the-token", jpeg);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(log.count("discord preview upload: " + origin_ + "/rooms/K7M2QX/preview: status code 401"), 1u);
  EXPECT_FALSE(upload(origin_, "K7M2QX", "", jpeg).ok);
  EXPECT_EQ(log.count(token), 0u);
}

TEST_F(PreviewTest, OtherAnswersAndPlainHttp) {
  auto other = update_server::UpdateServer::start(*tls_);
  // A 201 is a success in HTTP, yet the upload must report failure for it.
  other->set("/rooms/K7M2QX/preview", {201, ""});
  other->set("/rooms/B0B0B0/preview", update_server::redirect("https://127.0.0.1:1/steal"));
  base::log::Capture log;
  EXPECT_FALSE(upload(other->base_url(), "K7M2QX", "tok", small_jpeg()).ok);
  EXPECT_EQ(log.count("discord preview upload 201"), 1u);
  // A redirect is not followed: the token stays with the origin.
  EXPECT_FALSE(upload(other->base_url(), "B0B0B0", "tok", small_jpeg()).ok);
  EXPECT_EQ(log.count("discord preview upload 302"), 1u);
  // Never over plain http.
  auto plain = update_server::UpdateServer::start();
  // The server has an answer ready, so an empty request list shows that the refusal came before
  // anything was sent.
  plain->set("/rooms/K7M2QX/preview", {204, ""});
  EXPECT_FALSE(upload(plain->base_url(), "K7M2QX", "tok", small_jpeg()).ok);
  EXPECT_TRUE(plain->requests().empty());
}

}  // namespace
}  // namespace tavro::preview
