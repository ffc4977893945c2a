/*
 * Runs httpRequest against a LocalHttpServer whose handler builds each reply from the incoming
 * exchange. The first test checks that headers reach the server and that status and body come
 * back, a 404 included. The second checks that timeoutMs bounds the whole exchange when the server
 * never answers, and that a refused connection yields an error rather than an exception.
 */
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::HttpReply;
using tovo::test::LocalHttpServer;

TEST(HttpClient, SendsHeadersAndReadsStatusAndBody) {
  LocalHttpServer server([](const auto& ex) {
    HttpReply r;
    r.status = ex.target == "/missing" ? 404 : 200;
    r.body = "{\"auth\":\"" + ex.headers.at("authorization") + "\"}";
    return r;
  });
  HttpRequest req;
  req.url = server.url("/x");
  req.headers = {{"authorization", "Bearer t0k"}, {"accept", "application/json"}};
  req.timeoutMs = 5000;
  HttpResponse res = httpRequest(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"auth\":\"Bearer t0k\"}");
  req.url = server.url("/missing");
  EXPECT_EQ(httpRequest(req).status, 404);
}

TEST(HttpClient, WholeExchangeTimeoutAndRefusedConnection) {
  LocalHttpServer server([](const auto&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  HttpRequest req;
  req.url = server.url("/slow");
  req.timeoutMs = 300;
  const std::int64_t start = steadyMs();
  const HttpResponse res = httpRequest(req);
  EXPECT_TRUE(res.error.has_value());
  // A failed exchange reports status 0 alongside the error.
  EXPECT_EQ(res.status, 0);
  EXPECT_LT(steadyMs() - start, 5000);

  HttpRequest refused;
  refused.url = "http://127.0.0.1:9/";
  refused.timeoutMs = 2000;
  EXPECT_TRUE(httpRequest(refused).error.has_value());
}
