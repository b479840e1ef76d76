// The server's start-up against the process's open file limit. A program of
// its own: it lowers the hard limit, which cannot be undone.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "qelt/net/http_server.h"

using qelt::net::HttpServer;
using qelt::net::HttpServerSettings;
using qelt::net::Router;

namespace {

rlimit Current() {
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

void Set(rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

int Started(HttpServer &server) {
    std::string error;
    EXPECT_TRUE(server.start(&error)) << error;
    return server.connectionLimit();
}

TEST(DescriptorLimit, StartRaisesTheSoftLimitAndKeepsTheCapBelowIt) {
    HttpServerSettings settings;
    settings.host = "127.0.0.1";
    settings.maxConnections = 1024;

    // The usual default: a soft limit of 1,024 below a higher hard one.
    const rlim_t hard = Current().rlim_max;
    if (hard > 1024 && hard != RLIM_INFINITY) {
        Set(1024, hard);
        HttpServer server(settings, Router{});
        const int cap = Started(server);
        EXPECT_EQ(Current().rlim_cur, hard);
        EXPECT_EQ(static_cast<rlim_t>(cap), std::min<rlim_t>(1024, hard - std::max<rlim_t>(64, hard / 8)));
    }

    // A hard limit of 1,024: the cap leaves room for everything else.
    Set(1024, 1024);
    {
        HttpServer server(settings, Router{});
        EXPECT_EQ(Started(server), 1024 - 128);
        server.stop();
        EXPECT_EQ(server.connectionLimit(), 0);
    }
    // A small setting stays as it is.
    settings.maxConnections = 10;
    HttpServer small(settings, Router{});
    EXPECT_EQ(Started(small), 10);
}

}  // namespace
