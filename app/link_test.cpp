#include "app/link.h"

#include <gtest/gtest.h>

#include "core/urls.h"

namespace tavro {
namespace {

std::string room_of(std::string_view text) {
  auto l = parse_link(text);
  return l ? l->room.to_string() : "-";
}

TEST(Link, Parse) {
  struct Case {
    std::string text;
    std::string_view room;  // "-" for not a link
    std::optional<std::string> resume;
  };
  const Case cases[] = {
      {"tavro://ABC123", "ABC123", std::nullopt},
      {"tavro:abc-123", "ABC123", std::nullopt},
      {"  tavro://ABC123  ", "ABC123", std::nullopt},
      {"https://host.example/x/abc123?resume=ff", "ABC123", "ff"},
      {"http://watch.tavro.example/ABC123", "ABC123", std::nullopt},
      {"TAVRO://ABC123", "-", std::nullopt},
      {"ftp://host/ABC123", "-", std::nullopt},
      {"tavro://not-a-room/also bad", "-", std::nullopt},
      {"tavro://ABC123?resume=", "ABC123", std::nullopt},
      {"tavro://ABC123?resume=xyz", "ABC123", std::nullopt},
      {"tavro://ABC123?resume=" + std::string(65, 'a'), "ABC123", std::nullopt},
      {"tavro://ABC123?resume=" + std::string(64, 'a'), "ABC123", std::string(64, 'a')},
      {"tavro://ABC123?a=1&resume=0A0a", "ABC123", "0A0a"},
      {"tavro://ABC123?resumex=ff&resume=aa", "ABC123", "aa"},
      {"tavro://ABC123?resume=zz&resume=bb", "ABC123", "bb"},
      {"tavro://ABC123?resume=%41", "ABC123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = parse_link(c.text);
    EXPECT_EQ(room_of(c.text), c.room);
    if (link) {
      EXPECT_EQ(link->resume, c.resume);
    }
  }
}

TEST(Link, CommandLineTakesTheFirstCandidateThatParses) {
  const std::string domain = "tavro.example";
  EXPECT_FALSE(find_watch_link({}, domain));
  EXPECT_FALSE(find_watch_link({"--verbose", "ABC123"}, domain));
  // A candidate that does not parse is skipped; the next one counts.
  auto l = find_watch_link({"tavro://nope", "tavro://ABC123", "tavro://DEF456"}, domain);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->room.to_string(), "ABC123");
  l = find_watch_link({"https://watch.tavro.example/DEF456?resume=ab"}, domain);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->room.to_string(), "DEF456");
  EXPECT_EQ(l->resume, "ab");
  // A web link on another domain is not a candidate.
  EXPECT_FALSE(find_watch_link({"https://elsewhere.example/DEF456"}, domain));
  // "tavro:" needs six bytes at least, which it has; "tavro" alone is not one.
  EXPECT_FALSE(find_watch_link({"tavro"}, domain));
}

// The link the host window shows for a server of its own configuration
// (watch_url of the signalling base) opens a watch window there.
TEST(Link, LinksOnTheConfiguredWatchOriginAreCandidates) {
  const std::string domain = "tavro.example";
  const auto room = *core::id::RoomCode::parse("ABC123");
  struct Case {
    std::string signal_base;
    std::string arg;
    bool watch;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8787", core::urls::watch_url("ws://127.0.0.1:8787", room), true},
      {"ws://127.0.0.1:8787", "http://127.0.0.1:8787/ABC123?resume=ff", true},
      {"wss://sig.example/base/", core::urls::watch_url("wss://sig.example/base/", room), true},
      // Another port, another host, or the origin only as a prefix of a
      // longer host: not this server's link.
      {"ws://127.0.0.1:8787", "http://127.0.0.1:8788/ABC123", false},
      {"ws://127.0.0.1:8787", "http://127.0.0.10:8787/ABC123", false},
      {"ws://127.0.0.1:8787", "http://127.0.0.1:87870/ABC123", false},
      {"wss://sig.example", "https://sig.example.evil/ABC123", false},
      {"wss://sig.example", "xhttps://sig.example/ABC123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto l = find_watch_link({c.arg}, domain, core::urls::watch_origin(c.signal_base));
    EXPECT_EQ(l.has_value(), c.watch);
    if (l) {
      EXPECT_EQ(l->room, room);
    }
    EXPECT_FALSE(find_watch_link({c.arg}, domain)) << "without the configured origin";
  }
}

TEST(Link, PollerOpensTheHostWindowOnlyWithoutAnEarlyLink) {
  {
    LinkPoller p(400);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.tick({}).open_host);
    EXPECT_TRUE(p.tick({}).open_host);  // fourth empty tick
    EXPECT_FALSE(p.tick({}).open_host);
    auto t = p.tick({"tavro://ABC123", "garbage"});
    EXPECT_EQ(t.links.size(), 1u);
    EXPECT_FALSE(t.open_host);
  }
  {
    LinkPoller p(400);
    auto t = p.tick({"tavro://ABC123"});
    EXPECT_EQ(t.links.size(), 1u);
    EXPECT_FALSE(t.open_host);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.tick({}).open_host);
  }
  {
    // Garbage does not decide anything.
    LinkPoller p(200);
    EXPECT_FALSE(p.tick({"nope"}).open_host);
    EXPECT_TRUE(p.tick({}).open_host);
  }
}

TEST(Link, QueueKeepsOrderAndEmptiesOnTake) {
  LinkQueue q;
  q.append({"a", "b"});
  q.append({"c"});
  EXPECT_EQ(q.take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace tavro
