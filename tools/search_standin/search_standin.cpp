#include "tools/search_standin/search_standin.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/file_replace.h"
#include "core/thread_entry.h"
#include "tools/search_standin/tls_identity.h"

namespace velquist::standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHtml = "text/html; charset=utf-8";

// Owns one descriptor and closes it when the scope ends; a negative value, as from a failed open,
// is left alone.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Closes the request's connection without an answer. The socket's descriptor is replaced by
// /dev/null, which closes the socket itself while the server thread still owns a valid
// descriptor: whatever it writes afterwards goes nowhere, its next read sees end of file, and no
// SIGPIPE can arise.
void DropConnection(const httplib::Request& request) {
    // The socket is reached only through the request's TLS session; without one, or without a
    // descriptor behind it, nothing is dropped and the server answers as usual.
    if (request.ssl == nullptr) {
        return;
    }
    const int socketFd = SSL_get_fd(request.ssl);
    if (socketFd < 0) {
        return;
    }
    const FileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // If /dev/null cannot be opened or copied over the socket, shutting the socket down both ways
    // still ends the exchange, but the descriptor stays a socket.
    if (devNull.get() < 0 || ::dup2(devNull.get(), socketFd) < 0) {
        ::shutdown(socketFd, SHUT_RDWR);
    }
}

// Anything but one to six digits, and also zero, becomes page 1. The six-digit cap keeps std::stoi
// far from int overflow: "999999" is the largest value accepted, while "1234567" and "-2" both
// give 1.
int ParsePageNo(const std::string& text) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return 1;
    }
    const int value = std::stoi(text);
    return value < 1 ? 1 : value;
}

}  // namespace

struct SearchStandin::Impl {
    StandinOptions options;
    World world;
    std::optional<TlsIdentity> identity;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    std::thread watchdog;
    // Cleared by the listener thread when the server loop returns; running() reports it.
    std::atomic<bool> listening{false};
    std::atomic<bool> serverStopped{false};
    int port = 0;
    std::string error;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    // Read and written only under stopMutex, which the predicate waits in Pause and the watchdog
    // rely on.
    bool stopRequested = false;

    mutable std::mutex countMutex;
    int total = 0;
    int resultRequests = 0;
    int verifications = 0;
    std::map<std::string, int, std::less<>> byPath;
    std::map<std::string, int, std::less<>> byKeyword;
    std::map<std::pair<std::string, int>, int> byKeywordPage;
    // Arrival times per client, keyed by remote address and User-Agent joined by a newline.
    std::map<std::string, std::deque<Clock::time_point>> windows;

    // Waits unless a stop comes first; true when the full time passed.
    bool Pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(stopMutex);
        // wait_for with a predicate returns the predicate's value: false after a full timeout,
        // true once stopRequested is set. The negation therefore means the whole duration passed.
        return !stopSignal.wait_for(lock, duration, [this] { return stopRequested; });
    }

    void RequestStop() {
        {
            const std::lock_guard lock(stopMutex);
            // Set under the lock before notifying, so a waiter checking its predicate cannot miss
            // the change.
            stopRequested = true;
        }
        stopSignal.notify_all();
        // The library's stop() must run once: a second call on a closed socket asserts.
        if (server && !serverStopped.exchange(true)) {
            server->stop();
        }
    }

    // Counts the request into its client's one-second window; true when the window now holds
    // more than the allowed rate. Called with countMutex held.
    bool OverRate(const httplib::Request& request, Clock::time_point now) {
        if (options.rateLimitPerSecond <= 0) {
            return false;
        }
        std::deque<Clock::time_point>& window =
            windows[request.remote_addr + "\n" + request.get_header_value("User-Agent")];
        // Drops arrivals one second old or older. With a limit of 2, arrivals at 0, 300 and 900 ms
        // make three, so the third is over; one at 1000 ms first drops the 0 ms entry and still
        // makes three. Throttled requests are counted too.
        while (!window.empty() && now - window.front() >= std::chrono::seconds(1)) {
            window.pop_front();
        }
        window.push_back(now);
        return window.size() > static_cast<std::size_t>(options.rateLimitPerSecond);
    }

    void HandleResultPage(const httplib::Request& request, httplib::Response& response) {
        // Without a q parameter the client is sent back to the search form at /.
        if (!request.has_param("q")) {
            response.set_redirect("/");
            return;
        }
        const std::string keyword = request.get_param_value("q");
        const int pageNo = ParsePageNo(request.get_param_value("pn"));
        int resultIndex = 0;
        int keywordIndex = 0;
        int check = 0;
        bool throttled = false;
        {
            const std::lock_guard lock(countMutex);
            // resultIndex numbers result requests across all keywords and drives the every-Nth
            // options. keywordIndex numbers them per keyword and drives the behaviour's dropTimes
            // and failTimes.
            resultIndex = ++resultRequests;
            keywordIndex = ++byKeyword[keyword];
            ++byKeywordPage[{keyword, pageNo}];
            // A check starts with page 1; the later pages belong to the check that asked for it.
            check = byKeywordPage[{keyword, 1}];
            throttled = OverRate(request, Clock::now());
        }
        const KeywordBehaviour* behaviour = BehaviourFor(world, keyword);
        // The delay runs outside countMutex, so other requests are still served. A stop during the
        // delay cuts it short, and the connection is then dropped rather than answered.
        if (behaviour != nullptr && behaviour->delayMs > 0 &&
            !Pause(std::chrono::milliseconds(behaviour->delayMs))) {
            DropConnection(request);
            return;
        }
        // Drops come before failures. With dropTimes 2 and failTimes 1, a keyword's first two
        // requests get no answer, the third gets the behaviour's failStatus and the fourth is
        // served, unless a global every-Nth option hits first.
        const bool drop = (options.dropEveryNth > 0 && resultIndex % options.dropEveryNth == 0) ||
                          (behaviour != nullptr && keywordIndex <= behaviour->dropTimes);
        if (drop) {
            DropConnection(request);
            return;
        }
        // The global failure is checked before the keyword's own, so on a matching resultIndex the
        // options' failStatus wins.
        if (options.failEveryNth > 0 && resultIndex % options.failEveryNth == 0) {
            response.status = options.failStatus;
            response.set_content(BuildErrorPage(options.failStatus), kHtml);
            return;
        }
        if (behaviour != nullptr && keywordIndex <= behaviour->dropTimes + behaviour->failTimes) {
            response.status = behaviour->failStatus;
            response.set_content(BuildErrorPage(behaviour->failStatus), kHtml);
            return;
        }
        // Throttling becomes a verification page only for a request that got past the delay, drop
        // and failure steps.
        if (throttled || (behaviour != nullptr && behaviour->verify)) {
            {
                const std::lock_guard lock(countMutex);
                ++verifications;
            }
            response.set_content(BuildVerificationPage(), kHtml);
            return;
        }

        PageResults results = ResultsFor(world, keyword, pageNo, check);
        ResultPageContent content;
        content.keyword = keyword;
        content.pageNo = pageNo;
        content.organic = std::move(results.organic);
        content.ads = std::move(results.ads);
        // The pager gets a next link only when the world reports a further page; the link asks for
        // pageNo + 1 of the same keyword.
        if (results.hasNext) {
            content.nextTarget = PageLinkTarget(keyword, pageNo + 1);
        }
        content.targetBytes = PageBytesFor(keyword, pageNo);
        // An empty addressTag in the behaviour keeps the default element.
        if (behaviour != nullptr && !behaviour->addressTag.empty())
            content.addressTag = behaviour->addressTag;
        std::string page = BuildResultPage(content);
        // Cuts the finished page to truncateAt bytes, which can end it inside markup; a negative
        // value leaves the page whole.
        if (behaviour != nullptr && behaviour->truncateAt >= 0 &&
            page.size() > static_cast<std::size_t>(behaviour->truncateAt)) {
            page.resize(static_cast<std::size_t>(behaviour->truncateAt));
        }
        response.set_content(std::move(page), kHtml);
    }

    void InstallHandlers() {
        // Runs before routing for every request, so paths with no route are counted too; returning
        // Unhandled passes the request on to the routes.
        server->set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response&) {
                const std::lock_guard lock(countMutex);
                ++total;
                ++byPath[request.path];
                return httplib::Server::HandlerResponse::Unhandled;
            });
        // The next-page link is joined to a base that ends in "/", so "//s" must work too.
        server->Get(R"(/+s)", [this](const httplib::Request& request, httplib::Response& response) {
            HandleResultPage(request, response);
        });
        // A bare search form whose submission lands on the result-page route with q set.
        server->Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>搜索</title></head>"
                "<body><form action=\"s\" method=\"get\"><input type=\"text\" name=\"q\">"
                "<input type=\"hidden\" name=\"ie\" value=\"utf-8\"><button>搜索</button>"
                "</form></body></html>\n",
                kHtml);
        });
    }
};

SearchStandin::SearchStandin() : m_impl(std::make_unique<Impl>()) {}

SearchStandin::~SearchStandin() { stop(); }

bool SearchStandin::start(const StandinOptions& options) {
    Impl& impl = *m_impl;
    // impl.server is set only after a successful bind, so a start that failed earlier leaves the
    // object free to start again.
    if (impl.server) {
        impl.error = "a stand-in starts only once";
        return false;
    }
    impl.error.clear();
    impl.options = options;

    std::optional<World> world;
    // worldPath wins over worldJson; with both empty the world has no entries.
    if (!options.worldPath.empty()) {
        world = LoadWorldFile(options.worldPath, impl.error);
    } else if (!options.worldJson.empty()) {
        world = ParseWorld(options.worldJson, impl.error);
    } else {
        world = World{};
    }
    if (!world) {
        return false;
    }
    impl.world = std::move(*world);

    impl.identity = MakeLoopbackIdentity(options.certificateNames, impl.error);
    if (!impl.identity) {
        return false;
    }
    // The authority's PEM, not the server's, is written, because clients verify the server's chain
    // against it.
    if (!options.caFile.empty() &&
        !ReplaceFile(options.caFile, impl.identity->authority.certificatePem)) {
        impl.error = "cannot write the CA certificate to " + options.caFile;
        return false;
    }
    // The raw pointers stay owned by impl.identity, which is kept for the object's lifetime.
    auto server = std::make_unique<httplib::SSLServer>(impl.identity->server.certificate.get(),
                                                       impl.identity->server.key.get());
    if (!server->is_valid()) {
        impl.error = "cannot set up the TLS context";
        return false;
    }
    // Short keep-alive, so an idle client connection does not hold up stopping.
    server->set_keep_alive_timeout(1);
    // A compressed answer goes out in several writes; without this the last one waits for the
    // client's delayed acknowledgement (about 40 ms a page).
    server->set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, which would let a second stand-in share a busy
    // port and take half its requests; a taken port must fail to bind instead.
    server->set_socket_options([](int socketFd) {
        const int on = 1;
        ::setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });

    // Port 0 asks the library for any free port and takes its result. A failed explicit bind is
    // turned into -1 so both paths meet the one check below.
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        // The message shows the requested port, so a failed any-port bind reads as port 0.
        impl.error = "cannot bind 127.0.0.1:" + std::to_string(options.port);
        return false;
    }
    impl.port = port;
    impl.server = std::move(server);
    impl.InstallHandlers();
    {
        const std::lock_guard lock(impl.stopMutex);
        // Cleared under stopMutex before any thread that waits on it starts.
        impl.stopRequested = false;
    }

    impl.listening = true;
    // The thread holds impl by reference; Impl lives in m_impl until destruction, and the
    // destructor's stop() joins the thread first.
    impl.listener = std::thread([&impl] {
        RunCatchingAll("the search stand-in's server loop",
                       [&impl] { impl.server->listen_after_bind(); });
        impl.listening = false;
    });
    // stop() only takes effect once the server loop runs, so wait for it before anyone can call it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Ends when the loop runs, when the listener thread has already finished, or after ten
    // seconds.
    while (!impl.server->is_running() && impl.listening && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!impl.server->is_running()) {
        impl.error = "the server loop did not start";
        // The server is set by now, so stop() requests a stop and joins the listener; the watchdog
        // has not started yet and is not joined.
        stop();
        return false;
    }
    // Waits for the lifetime, or with lifetime 0 indefinitely, unless a stop comes first, then
    // calls RequestStop. It unlocks first because RequestStop takes stopMutex itself.
    impl.watchdog = std::thread([&impl] {
        std::unique_lock lock(impl.stopMutex);
        if (impl.options.lifetimeSeconds > 0) {
            impl.stopSignal.wait_for(lock, std::chrono::seconds(impl.options.lifetimeSeconds),
                                     [&impl] { return impl.stopRequested; });
        } else {
            impl.stopSignal.wait(lock, [&impl] { return impl.stopRequested; });
        }
        lock.unlock();
        impl.RequestStop();
    });
    return true;
}

void SearchStandin::stop() {
    Impl& impl = *m_impl;
    if (!impl.server) {
        return;
    }
    // RequestStop wakes the watchdog, which calls RequestStop again; serverStopped lets only one
    // server->stop() through.
    impl.RequestStop();
    if (impl.listener.joinable()) {
        impl.listener.join();
    }
    if (impl.watchdog.joinable()) {
        impl.watchdog.join();
    }
}

bool SearchStandin::running() const { return m_impl->listening; }

int SearchStandin::port() const { return m_impl->port; }

std::string SearchStandin::host() const { return "127.0.0.1:" + std::to_string(m_impl->port); }

std::string SearchStandin::certificatePem() const {
    return m_impl->identity ? m_impl->identity->server.certificatePem : std::string();
}

std::string SearchStandin::caCertificatePem() const {
    return m_impl->identity ? m_impl->identity->authority.certificatePem : std::string();
}

std::string SearchStandin::lastError() const { return m_impl->error; }

int SearchStandin::requestCount() const {
    // Reads under countMutex, so it can be called while requests are being served.
    const std::lock_guard lock(m_impl->countMutex);
    return m_impl->total;
}

int SearchStandin::requestCountForPath(const std::string& path) const {
    const std::lock_guard lock(m_impl->countMutex);
    const auto found = m_impl->byPath.find(path);
    return found == m_impl->byPath.end() ? 0 : found->second;
}

int SearchStandin::requestCountFor(const std::string& keyword) const {
    const std::lock_guard lock(m_impl->countMutex);
    const auto found = m_impl->byKeyword.find(keyword);
    return found == m_impl->byKeyword.end() ? 0 : found->second;
}

int SearchStandin::requestCountFor(const std::string& keyword, int pageNo) const {
    const std::lock_guard lock(m_impl->countMutex);
    const auto found = m_impl->byKeywordPage.find({keyword, pageNo});
    return found == m_impl->byKeywordPage.end() ? 0 : found->second;
}

int SearchStandin::verificationCount() const {
    const std::lock_guard lock(m_impl->countMutex);
    return m_impl->verifications;
}

}  // namespace velquist::standin
