/*
 * Asks over loopback whether the program on a port is a node, and blocks the caller until that is
 * settled. Connect, write and read are nested callbacks, each started by the one before, and one
 * ioc.run() drives them on the calling thread. The JSON body is then judged by its app id.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.h"
#include "netx/announce.h"
#include "node/core/node.h"

namespace cuebolt::node {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The liveness check of the launcher and the supervisor: one GET of the ping route,
// the whole exchange within the time-out, no kept connection.
bool pingWorker(int port, Duration timeout) {
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Set once and not renewed between steps, so connect, write and read share one deadline.
    stream.expires_after(timeout);
    beast::error_code ec;
    bool ok = false;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/v1/ping", 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    req.keep_alive(false);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(65536);
    stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
                         [&](beast::error_code e) {
                           // Returning without a next operation leaves ioc.run() nothing to wait
                           // for, and ok stays false.
                           if (e) return;
                           bhttp::async_write(stream, req, [&](beast::error_code e2, size_t) {
                             if (e2) return;
                             bhttp::async_read(stream, buf, parser, [&](beast::error_code e3, size_t) {
                               ec = e3;
                               ok = !e3 || e3 == bhttp::error::body_limit;
                             });
                           });
                         });
    ioc.run();
    if (!ok || ec) return false;
    auto j = Json::parse(parser.get().body());
    netx::Announce a;
    fromJSON(j, a);
    // Another program may hold the port and answer with JSON too, so an answer alone does not
    // count.
    return a.app == netx::kAppID;
  } catch (...) {
    return false;
  }
}

}  // namespace cuebolt::node
