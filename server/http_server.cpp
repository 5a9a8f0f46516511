#include "server/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/thread_entry.h"
#include "server/connection_limits.h"

namespace velquist::service {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kFirstReadBytes = 4096;
// After the last answer on a connection, what the client still sends (the rest of a refused
// body) is read and dropped for this long, so that closing does not reset the connection before
// the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Accepting fails when the process is out of descriptors; retrying at once would only spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr const char* kRefused = "err";

std::string Text(beast::string_view text) { return std::string(text.data(), text.size()); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" is that byte; everything else, "+" and a "%" without two hex digits included, stands
// for itself.
std::string PercentDecodePath(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const int high = HexDigit(path[i + 1]);
            const int low = HexDigit(path[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(path[i]);
    }
    return decoded;
}

// An IPv4 address reaching an IPv6 socket is named as IPv4, so one client has one name.
std::string AddressText(net::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::string RemoteAddressOf(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    return AddressText(endpoint.address());
}

// The client a proxy names in its X-Forwarded-For: the last entry of the last such header, the
// one the proxy appended itself (what comes before it the client may have written). "" when
// there is none or it is no address.
std::string ForwardedClient(const std::vector<std::pair<std::string, std::string>>& headers,
                            bool& present) {
    const std::string* last = nullptr;
    for (const auto& [name, value] : headers)
        if (EqualsNoCase(name, "X-Forwarded-For")) last = &value;
    present = last != nullptr;
    if (!last) return {};
    const auto comma = last->rfind(',');
    return NormalAddress(comma == std::string::npos ? std::string_view(*last)
                                                    : std::string_view(*last).substr(comma + 1));
}

std::string Milliseconds(std::chrono::milliseconds time) {
    return std::to_string(time.count()) + " ms";
}

}  // namespace

std::string NormalAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(std::string(text), ec);
    return ec ? std::string() : AddressText(address);
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers)
        if (EqualsNoCase(fieldName, name)) return value;
    return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& field) { return EqualsNoCase(field.first, name); });
}

struct HttpServer::Impl {
    Settings settings;
    Handler handler;
    std::optional<ConnectionLimits> limits;
    std::shared_ptr<RefusalLog> refusals;
    std::shared_ptr<ServiceMetrics> metrics;
    std::set<std::string> trustedProxies;  // as NormalAddress names them
    // Declared in the order they go: the sessions hold sockets of the io context.
    std::unique_ptr<net::io_context> io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    std::unique_ptr<net::thread_pool> handlers;
    std::vector<std::thread> threads;
    int port = 0;
    std::atomic<bool> stopping{false};
    // Connections answered and shut down, reading what the client still sends before closing.
    // They hold no place among the limits, so their number is bounded on its own.
    std::atomic<int> lingering{0};

    void Log(const std::string& line) const {
        if (settings.log) settings.log(line);
    }

    void Refused(ServiceMetrics::Refusal reason, const std::string& line) const {
        metrics->countRefusal(reason);
        refusals->write(line);
    }

    int MaxLingering() const { return settings.maxConnections > 0 ? settings.maxConnections : 512; }

    void LogRefusal(const std::string& address, ConnectionLimits::Refusal refusal) const {
        const std::string from = "connections from " + address + " refused: ";
        switch (refusal) {
            case ConnectionLimits::Refusal::AddressFull:
                return Refused(
                    ServiceMetrics::Refusal::ConnectionAddressFull,
                    from + std::to_string(settings.maxConnectionsPerAddress) + " open already");
            case ConnectionLimits::Refusal::ServiceBusy:
                return Refused(ServiceMetrics::Refusal::ConnectionServiceBusy,
                               from + std::to_string(ConnectionLimits::kFewConnections) +
                                   " or more open while over three quarters of all " +
                                   std::to_string(settings.maxConnections) +
                                   " are in use (the rest is kept for addresses holding fewer)");
            case ConnectionLimits::Refusal::ServiceFull:
                return Refused(ServiceMetrics::Refusal::ConnectionServiceFull,
                               from + "all " + std::to_string(settings.maxConnections) +
                                   " connections are in use");
            case ConnectionLimits::Refusal::None:
                break;
        }
    }

    HttpResponse Handle(const HttpRequest& request) const {
        try {
            return handler(request);
        } catch (...) {
        }
        Refused(ServiceMetrics::Refusal::HandlerFailed,
                "request from " + request.remoteAddress + " failed inside the service");
        HttpResponse response;
        response.status = 500;
        response.body = kRefused;
        return response;
    }

    void Accept();
};

namespace {

// One connection: its requests one after another, each read within the deadline, handled on
// the handler pool and answered, until the client or a timeout ends it. Owned by the operations
// it has pending; it closes its socket when the last one is gone.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(HttpServer::Impl& server, tcp::socket socket, std::string address)
        : m_server(server),
          m_stream(std::move(socket)),
          m_buffer(server.settings.maxHeaderBytes + 64 * 1024),
          m_address(std::move(address)),
          m_deadline(m_stream.get_executor()) {}
    ~Session() {
        ReleasePlace();
        if (m_lingering) --m_server.lingering;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes a place among the server's connections; false (the refusal logged) when there is
    // none, and the connection is to be closed.
    bool Admit() {
        auto closeToMakeRoom = [weak = weak_from_this(), executor = m_stream.get_executor()] {
            net::post(executor, [weak] {
                if (const auto self = weak.lock()) self->m_stream.close();
            });
        };
        const auto admission = m_server.limits->admit(m_address, std::move(closeToMakeRoom));
        if (!admission.closedAddress.empty())
            m_server.Refused(
                ServiceMetrics::Refusal::ConnectionTaken,
                "connection from " + admission.closedAddress +
                    " closed while waiting: its place went to an address holding fewer");
        m_ticket = admission.ticket;
        if (m_ticket == 0) m_server.LogRefusal(m_address, admission.refusal);
        return m_ticket != 0;
    }

    void Start() {
        net::dispatch(m_stream.get_executor(),
                      [self = shared_from_this()] { self->WaitForRequest(); });
    }

  private:
    const HttpServer::Settings& settings() const { return m_server.settings; }

    // The deadline of a request runs from its first byte, so a connection waiting for one is
    // held to the idle time instead.
    void WaitForRequest() {
        if (m_buffer.size() > 0) return ReadHeader();
        m_stream.expires_after(settings().idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(kFirstReadBytes),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     if (ec) return;  // closed, or idle too long
                                     self->m_buffer.commit(n);
                                     self->ReadHeader();
                                 });
    }

    void ReadHeader() {
        m_path = ServiceMetrics::Path::Other;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(settings().maxHeaderBytes));
        m_parser->body_limit(settings().maxBodyBytes);
        m_stream.expires_never();
        StartDeadline();
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        if (ec) return OnReadFailed(ec);
        NotePath();
        const auto& message = m_parser->get();
        if (!m_parser->is_done() && message.version() >= 11 &&
            EqualsNoCase(Text(message[http::field::expect]), "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, message.version());
            http::async_write(
                m_stream, *interim,
                [self = shared_from_this(), interim](beast::error_code writeError, std::size_t) {
                    if (writeError) return self->EndDeadline();
                    self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        if (m_parser->is_done()) return Dispatch();
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->OnReadFailed(ec);
                             self->Dispatch();
                         });
    }

    // One deadline for the header and the body together, so a client trickling bytes cannot
    // stretch it. Kept by a timer of the session's own rather than the stream's timeout, so the
    // cut-off is logged before the connection closes.
    void StartDeadline() {
        m_reading = true;
        const std::uint64_t request = ++m_requestsRead;
        m_deadline.expires_after(settings().requestDeadline);
        m_deadline.async_wait([self = shared_from_this(), request](beast::error_code ec) {
            // A wait that completed as the request came in whole is no cut-off, nor is one of
            // an earlier request on the connection.
            if (ec || !self->m_reading || request != self->m_requestsRead) return;
            self->m_reading = false;
            self->m_server.Refused(ServiceMetrics::Refusal::RequestCutOff,
                                   "request from " + self->m_address +
                                       " cut off: not whole within " +
                                       Milliseconds(self->settings().requestDeadline));
            self->m_stream.close();  // the pending read ends, and the session with it
        });
    }

    void EndDeadline() {
        m_reading = false;
        m_deadline.cancel();
    }

    // The path the request is counted under, once its request line is in (a body too large is
    // refused before the header counts as done; a request line not yet read leaves "").
    void NotePath() {
        if (!m_parser) return;
        const std::string target = Text(m_parser->get().target());
        m_path = ServiceMetrics::PathOf(PercentDecodePath(target.substr(0, target.find('?'))));
    }

    void OnReadFailed(beast::error_code ec) {
        EndDeadline();
        NotePath();
        // The parser sees a too large Content-Length with the headers, a chunked body as it grows.
        if (ec == http::error::body_limit)
            return Refuse(413, ServiceMetrics::Refusal::BodyTooLarge, "body too large");
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
        if (ec.category() == http::make_error_code(http::error::bad_target).category())
            return Refuse(400, ServiceMetrics::Refusal::MalformedRequest, "malformed request");
        // Reset or closed by the client: nobody to answer.
    }

    void Refuse(int status, ServiceMetrics::Refusal reason, const std::string& why) {
        m_server.Refused(reason, "request from " + m_address + " refused: " + why);
        m_keepAlive = false;
        m_head = false;
        HttpResponse response;
        response.status = status;
        response.body = kRefused;
        Send(std::move(response));
    }

    void Dispatch() {
        EndDeadline();
        auto& message = m_parser->get();
        m_keepAlive = message.keep_alive();
        m_head = message.method() == http::verb::head;
        HttpRequest request;
        request.method = Text(message.method_string());
        request.target = Text(message.target());
        request.path = PercentDecodePath(request.target.substr(0, request.target.find('?')));
        for (const auto& field : message)
            request.headers.emplace_back(Text(field.name_string()), Text(field.value()));
        request.body = std::move(message.body());
        request.remoteAddress = m_address;
        request.peerAddress = m_address;
        m_parser.reset();
        m_stream.expires_never();  // nothing is read or written while the handler runs
        if (m_server.stopping) return;
        if (m_server.trustedProxies.count(m_address)) {
            bool forwarded = false;
            std::string client = ForwardedClient(request.headers, forwarded);
            // A proxy's own requests (its health checks) carry no header and are its own.
            if (forwarded && client.empty()) {
                m_keepAlive = false;
                return Refuse(400, ServiceMetrics::Refusal::ForwardedAddress,
                              "the proxy named no client address");
            }
            if (forwarded) request.remoteAddress = std::move(client);
        }
        // False when the place was taken to make room meanwhile; the connection is closing.
        if (!m_server.limits->setAnswering(m_ticket, true)) return;
        net::post(*m_server.handlers, [self = shared_from_this(), request = std::move(request)] {
            HttpResponse response = self->m_server.Handle(request);
            net::post(self->m_stream.get_executor(),
                      [self, response = std::move(response)]() mutable {
                          self->Send(std::move(response));
                      });
        });
    }

    template <class Body>
    void Prepare(http::response<Body>& message, const std::string& contentType) const {
        message.set(http::field::content_type, contentType);
        message.keep_alive(m_keepAlive);
    }

    void Send(HttpResponse response) {
        m_server.metrics->countRequest(m_path, response.status);
        if (m_server.stopping) m_keepAlive = false;
        if (response.file) {
            beast::file file;
            file.native_handle(response.file.release().fd);
            http::file_body::value_type body;
            beast::error_code ec;
            body.reset(std::move(file), ec);
            if (!ec)
                return SendFile(static_cast<http::status>(response.status), response.contentType,
                                std::move(body));
            response.status = 500;
            response.body = kRefused;
            m_server.Log("request from " + m_address + " failed: the file cannot be read");
        }
        const auto status = static_cast<http::status>(response.status);
        if (m_head) return SendHead(status, response.contentType, response.body.size());
        auto message = std::make_shared<http::response<http::string_body>>(
            status, 11, std::move(response.body));
        Prepare(*message, response.contentType);
        message->prepare_payload();
        WriteWhole(std::move(message));
    }

    void SendHead(http::status status, const std::string& contentType, std::uint64_t length) {
        auto message = std::make_shared<http::response<http::empty_body>>(status, 11);
        Prepare(*message, contentType);
        message->content_length(length);
        WriteWhole(std::move(message));
    }

    void SendFile(http::status status, const std::string& contentType,
                  http::file_body::value_type body) {
        if (m_head) return SendHead(status, contentType, body.size());
        m_fileAnswer.emplace(std::piecewise_construct, std::make_tuple(std::move(body)));
        m_fileAnswer->result(status);
        m_fileAnswer->version(11);
        Prepare(*m_fileAnswer, contentType);
        m_fileAnswer->prepare_payload();
        m_fileWriter.emplace(*m_fileAnswer);
        WriteFilePiece();
    }

    template <class Body>
    void WriteWhole(std::shared_ptr<http::response<Body>> message) {
        m_stream.expires_after(settings().writeTimeout);
        http::async_write(m_stream, *message,
                          [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                              self->AfterAnswer(ec);
                          });
    }

    // A file goes out a piece at a time, each within the write timeout, so a large package
    // over a slow line is not cut off as long as it keeps moving.
    void WriteFilePiece() {
        m_stream.expires_after(settings().writeTimeout);
        http::async_write_some(m_stream, *m_fileWriter,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return;
                                   if (!self->m_fileWriter->is_done())
                                       return self->WriteFilePiece();
                                   self->m_fileWriter.reset();
                                   self->m_fileAnswer.reset();
                                   self->AfterAnswer(ec);
                               });
    }

    void AfterAnswer(beast::error_code ec) {
        if (ec) return;
        if (m_keepAlive) {
            m_server.limits->setAnswering(m_ticket, false);
            return WaitForRequest();
        }
        // The place is free once the answer is out, before the client can see the end of it
        // and come again: reading on until the client closes holds none.
        ReleasePlace();
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (m_server.lingering.fetch_add(1) >= m_server.MaxLingering()) {
            --m_server.lingering;
            return m_stream.close();  // too many: no politeness under a flood
        }
        m_lingering = true;
        m_stream.expires_after(kLingerTime);
        Drain();
    }

    void ReleasePlace() {
        if (m_ticket != 0) m_server.limits->release(std::exchange(m_ticket, 0));
    }

    void Drain() {
        m_stream.async_read_some(net::buffer(m_drain),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (!ec) self->Drain();
                                 });
    }

    HttpServer::Impl& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::string m_address;
    ConnectionLimits::Ticket m_ticket = 0;  // 0 once the place is freed
    bool m_lingering = false;
    net::steady_timer m_deadline;
    bool m_reading = false;  // a request is being read under the deadline
    std::uint64_t m_requestsRead = 0;
    ServiceMetrics::Path m_path = ServiceMetrics::Path::Other;  // of the request being answered
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_keepAlive = false;
    bool m_head = false;
    std::optional<http::response<http::file_body>> m_fileAnswer;
    std::optional<http::response_serializer<http::file_body>> m_fileWriter;
    std::array<char, 4096> m_drain{};
};

}  // namespace

void HttpServer::Impl::Accept() {
    acceptor->async_accept(net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping) return;
        if (ec) {
            acceptRetry->expires_after(kAcceptRetryDelay);
            acceptRetry->async_wait([this](beast::error_code waitError) {
                if (!waitError) Accept();
            });
            return;
        }
        std::string address = RemoteAddressOf(socket);
        if (!address.empty()) {
            const auto session =
                std::make_shared<Session>(*this, std::move(socket), std::move(address));
            // A refused connection is closed with its session, here.
            if (session->Admit()) session->Start();
        }
        Accept();
    });
}

HttpServer::HttpServer() : m_impl(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const Settings& settings, Handler handler, std::string& error) {
    Impl& impl = *m_impl;
    if (impl.io) {
        error = "a server starts only once";
        return false;
    }
    impl.settings = settings;
    impl.handler = std::move(handler);
    impl.limits.emplace(
        ConnectionLimits::Settings{settings.maxConnections, settings.maxConnectionsPerAddress});
    impl.refusals = settings.refusals
                        ? settings.refusals
                        : std::make_shared<RefusalLog>(settings.log, RefusalLog::Settings{});
    impl.metrics = settings.metrics ? settings.metrics : std::make_shared<ServiceMetrics>();
    for (const auto& proxy : settings.trustedProxies) {
        const std::string address = NormalAddress(proxy);
        if (address.empty()) {
            error = "the trusted proxy " + proxy + " is no IP address";
            return false;
        }
        impl.trustedProxies.insert(address);
    }
    impl.io = std::make_unique<net::io_context>(std::max(1, settings.ioThreads));
    beast::error_code ec;
    tcp::resolver resolver(*impl.io);
    const auto endpoints = resolver.resolve(settings.address, std::to_string(settings.port),
                                            tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) {
        error = ec ? ec.message() : "no such address";
        stop();
        return false;
    }
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    impl.acceptor.emplace(*impl.io);
    // Without SO_REUSEPORT a second service cannot quietly share a busy port.
    impl.acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor->bind(endpoint, ec);
    if (!ec) impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) impl.port = impl.acceptor->local_endpoint(ec).port();
    if (ec) {
        error = ec.message();
        stop();
        return false;
    }
    impl.work.emplace(impl.io->get_executor());
    impl.acceptRetry.emplace(*impl.io);
    impl.handlers = std::make_unique<net::thread_pool>(std::max(1, settings.handlerThreads));
    impl.Accept();
    for (int i = 0; i < std::max(1, settings.ioThreads); ++i) {
        impl.threads.emplace_back([&impl] {
            for (;;) {
                try {
                    impl.io->run();
                    return;
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    impl.Log("connection failed inside the server: " +
                             DescribeException(std::current_exception()));
                }
            }
        });
    }
    return true;
}

void HttpServer::stop() {
    Impl& impl = *m_impl;
    if (!impl.io) return;
    impl.stopping = true;
    impl.io->stop();
    for (auto& thread : impl.threads) thread.join();
    impl.threads.clear();
    // Handlers already running finish their work; their answers go nowhere.
    if (impl.handlers) impl.handlers->join();
    impl.handlers.reset();
    impl.acceptRetry.reset();
    impl.acceptor.reset();
    impl.work.reset();
    // Destroys the sessions that pending operations still held, closing their sockets.
    impl.io.reset();
}

int HttpServer::port() const { return m_impl->port; }

int HttpServer::openConnections() const { return m_impl->limits ? m_impl->limits->open() : 0; }

}  // namespace velquist::service
