// The shared test fixtures checked on their own, with cpp-httplib's client.
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using zun::test::HttpServer;
using zun::test::Reply;

TEST(HttpServerFixture, RecordsRequestsAndAnswersFromScript) {
  HttpServer server;
  ASSERT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.queue("POST /a", Reply::json(201, R"({"n":1})"));
  server.queue("POST /a", Reply::json(202, R"({"n":2})"));
  server.set_default_reply(Reply::text(418, "teapot"));

  httplib::Client client(server.base_url());
  httplib::Headers headers{{"X-One", "1"}};
  auto first = client.Post("/a?x=%2F", headers, "body-1", "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, R"({"n":1})");
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  auto second = client.Post("/a", "", "text/plain");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 202);
  auto third = client.Post("/a", "", "text/plain");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 418);
  EXPECT_EQ(third->body, "teapot");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?x=%2F");
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].body, "body-1");
  EXPECT_EQ(requests[0].header("x-one"), "1");
  EXPECT_EQ(requests[0].header_count("X-ONE"), 1u);
  EXPECT_FALSE(requests[0].header("REMOTE_ADDR"));
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpServerFixture, HandlerAndUnscriptedDefault) {
  HttpServer server;
  httplib::Client client(server.base_url());
  auto unscripted = client.Get("/nothing");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);
  EXPECT_EQ(unscripted->body, "no reply scripted for GET /nothing");

  server.set_handler([](const zun::test::RecordedRequest& r) { return Reply::text(200, r.method + " " + r.target); });
  auto patched = client.Patch("/p/q", "{}", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->body, "PATCH /p/q");
  auto empty = Reply::empty(204);
  server.queue("DELETE /d", empty);
  auto deleted = client.Delete("/d");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_FALSE(deleted->has_header("Content-Type"));
}

TEST(HttpServerFixture, HangingRouteIsReleasedWhenTheServerStops) {
  std::optional<HttpServer> server(std::in_place);
  server->hang("GET /slow");
  httplib::Client client(server->base_url());
  std::thread caller([&] { (void)client.Get("/slow"); });
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must not wait for the held request's client
  caller.join();
}

TEST(TempDirFixture, CreatesWritesAndRemoves) {
  std::filesystem::path kept;
  {
    zun::test::TempDir dir("fixture-");
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    auto file = dir.write("a/b/c.txt", "hello");
    EXPECT_EQ(file, dir / "a/b/c.txt");
    EXPECT_EQ(zun::test::read_file(file), "hello");
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ScopedEnvFixture, SetsUnsetsAndRestores) {
  ::setenv("ZUN_FIXTURE_VAR", "before", 1);
  {
    zun::test::ScopedEnv set("ZUN_FIXTURE_VAR", "during");
    EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "during");
    {
      zun::test::ScopedEnv unset("ZUN_FIXTURE_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("ZUN_FIXTURE_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "before");
  ::unsetenv("ZUN_FIXTURE_VAR");
  {
    zun::test::ScopedEnv set("ZUN_FIXTURE_VAR", "x");
  }
  EXPECT_EQ(std::getenv("ZUN_FIXTURE_VAR"), nullptr);
}
