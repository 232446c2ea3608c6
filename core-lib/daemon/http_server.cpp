#include "core-lib/daemon/http_server.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio.hpp>
#include <thread>

#include "core-lib/daemon/http_connection.h"
#include "core-lib/daemon/route_table.h"
#include "core/log.h"
#include "platform/system_info.h"

namespace lumvale::daemon {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

}  // namespace

struct ApiServer::Impl {
  ServerCore core;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::uint16_t port = 0;

  Impl(Router router, ServerOptions options)
      : core(std::move(router), std::move(options)),
        acceptor(asio::make_strand(core.io)),
        accept_retry(acceptor.get_executor()) {}

  ~Impl() {
    core.stopping.store(true);
    asio::post(acceptor.get_executor(), [this] {
      ErrorCode ignored;
      acceptor.close(ignored);
      accept_retry.cancel();
    });
    core.close_all();
    // The handlers under way finish (bodies of closed connections end at once).
    if (core.workers) core.workers->shutdown();
    core.join_stream_threads();
    core.close_all();  // any accepted meanwhile
    // The I/O threads return once the last connection has closed.
    work.clear();
    for (auto& t : io_threads) t.join();
    core.join_stream_threads();
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(core.next_context()), [this](const ErrorCode& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || core.stopping.load()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        LV_ERROR(logger(), "Daemon HTTP server error: {}", ec.message());
        accept_retry.expires_after(std::chrono::milliseconds(100));
        accept_retry.async_wait([this](const ErrorCode& e) {
          if (!e) accept();
        });
        return;
      }
      core.serve(std::move(socket));
      accept();
    });
  }
};

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServer::~ApiServer() = default;
std::uint16_t ApiServer::port() const { return impl_->port; }

Result<std::unique_ptr<ApiServer>> start_http_server(Router router, std::uint16_t port,
                                                     ServerOptions options) {
  // The connection cap must lie below the descriptors this process may open, or the
  // cap (which makes room by closing the longest idle connection) would never act and
  // accepting would fail instead. Some descriptors stay for files, the index and children.
  constexpr std::uint64_t kReservedDescriptors = 256;
  const std::uint64_t files = platform::raise_open_file_limit();
  if (files > kReservedDescriptors * 2)
    options.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(options.max_connections, files - kReservedDescriptors));
  auto impl = std::make_unique<ApiServer::Impl>(std::move(router), std::move(options));
  tcp::acceptor& acceptor = impl->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: a second process must never share the daemon's port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // A burst of connections (the app opening its streams at once) must not wait for
  // SYN retries.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec.category() == boost::system::system_category()) return fail(Error::from_errno(ec.value()));
    return fail(Error(fmt::format("could not bind 127.0.0.1:{}: {}", port, ec.message())));
  }
  impl->port = acceptor.local_endpoint().port();
  impl->core.router.set_access_policy(AccessPolicy{impl->port, impl->core.options.allowed_origins});
  impl->core.workers = std::make_unique<WorkerPool>(impl->core.options.worker_threads, "lv-http-worker");

  const std::size_t threads = std::max<std::size_t>(1, impl->core.options.io_threads);
  for (std::size_t i = 1; i < threads; ++i) impl->core.more_io.push_back(std::make_unique<asio::io_context>(1));
  impl->work.push_back(asio::make_work_guard(impl->core.io));
  for (auto& context : impl->core.more_io) impl->work.push_back(asio::make_work_guard(*context));
  impl->accept();
  for (std::size_t i = 0; i < threads; ++i) {
    asio::io_context* context = i == 0 ? &impl->core.io : impl->core.more_io[i - 1].get();
    impl->io_threads.emplace_back([io = context] {
      while (true) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          LV_ERROR(logger(), "Daemon HTTP server error: {}", e.what());
        }
      }
    });
    ::pthread_setname_np(impl->io_threads.back().native_handle(), "lv-http-io");
  }
  return std::make_unique<ApiServer>(std::move(impl));
}

Result<std::unique_ptr<ApiServer>> start_api_server(std::shared_ptr<DaemonState> state, std::uint16_t port,
                                                    ServerOptions options) {
  Router router = build_router();
  router.attach_state(std::move(state));
  return start_http_server(std::move(router), port, std::move(options));
}

}  // namespace lumvale::daemon
