#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "net/http_text.h"

namespace velquist {

namespace {

constexpr std::size_t kBodyReserveBytes = 204800;
constexpr std::size_t kHeadersReserveBytes = 512;
// Header blocks of every response of a redirect chain together.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
constexpr long kMaxRedirects = 10;

struct EasyHandleDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct StringListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using StringList = std::unique_ptr<curl_slist, StringListDeleter>;

// curl_slist_append leaves the old list alone when it fails, so ownership only moves on success.
void AppendLine(StringList& list, const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(grown);
    }
}

// Body and header bytes both land here; libcurl treats a short count as an error, which is how
// a body over its cap ends the transfer. The cap counts decoded bytes, so a compressed bomb
// stops at the cap too.
struct CappedText {
    std::string* text = nullptr;
    std::size_t cap = 0;
};

size_t AppendCapped(char* data, size_t size, size_t count, void* target) {
    if (target == nullptr) return 0;
    auto* sink = static_cast<CappedText*>(target);
    const size_t bytes = size * count;
    if (sink->text->size() + bytes > sink->cap) return 0;
    sink->text->append(data, bytes);
    return bytes;
}

struct X509Deleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// The certificates of a PEM file; empty when it cannot be read or holds none.
std::vector<Certificate> ReadAuthorities(const std::string& path) {
    std::vector<Certificate> certificates;
    const std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(path.c_str(), "r"));
    if (!file) return certificates;
    while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();  // the end of the file reads as an error
    return certificates;
}

// Called by libcurl once the TLS context holds the system's store: the extra authorities join
// it, so they are trusted beside the system's, never instead of them.
CURLcode AddAuthorities(CURL*, void* sslContext, void* userData) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (const Certificate& certificate : *static_cast<std::vector<Certificate>*>(userData)) {
        // One already in the store (the same CA in both) is no failure.
        X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error();
    return CURLE_OK;
}

// The jar keeps libcurl's cookie list one line each, without the HttpOnly marker.
std::string CookieJarText(const curl_slist* cookies) {
    std::string text;
    for (const curl_slist* item = cookies; item != nullptr; item = item->next) {
        text.append(CookieJarLine(item->data ? item->data : ""));
        text.push_back('\n');
    }
    return text;
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;  // an unwritable jar only costs the saved cookies
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

CHttpClient::CHttpClient() = default;

bool CHttpClient::IsOversizedBody(int performResult) {
    return performResult == CURLE_WRITE_ERROR || performResult == CURLE_FILESIZE_EXCEEDED;
}

void CHttpClient::GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool CHttpClient::InstallTlsLocks() {
    // OpenSSL 3 brings its own thread safety; there is no lock table to install.
    return true;
}

void CHttpClient::RemoveTlsLocks() {}

bool CHttpClient::IsCertificateFailure(int performResult) {
    return performResult == CURLE_PEER_FAILED_VERIFICATION ||
           performResult == CURLE_SSL_CACERT_BADFILE || performResult == CURLE_SSL_ISSUER_ERROR;
}

bool CHttpClient::IsProxyFailure(int performResult, bool connected) {
    switch (performResult) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:  // with a proxy, the connection made is the proxy's
        case CURLE_PROXY:            // a SOCKS handshake or reply that failed
        // Silent past the stall limit: a proxy that accepted and then passed nothing on.
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            break;
    }
    if (performResult == CURLE_OK || IsOversizedBody(performResult) ||
        IsCertificateFailure(performResult))
        return false;
    // Before the server was reached everything went through the proxy: a refused or failed
    // tunnel, an answer to CONNECT that is no HTTP, a tunnel closed right after it opened.
    return !connected;
}

std::string CHttpClient::ResultText(int performResult) {
    if (performResult == 0) return "";
    if (performResult < 0) return "no request could be made";
    return curl_easy_strerror(static_cast<CURLcode>(performResult));
}

std::string CHttpClient::failureText(int performResult) const {
    if (performResult == 0) return "";
    return errorText.empty() ? ResultText(performResult) : errorText;
}

int CHttpClient::Perform(std::string& body, std::string& headers) {
    body.clear();
    body.reserve(kBodyReserveBytes);
    headers.clear();
    headers.reserve(kHeadersReserveBytes);

    // Each POST body is meant for exactly one request, also when that request cannot be made.
    const std::string postBody = std::move(postData);
    postData.clear();

    errorText.clear();
    // Both outlive the handle, which may use them until it is cleaned up.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::vector<Certificate> authorities;
    GlobalInit();
    EasyHandle handle(curl_easy_init());
    if (!handle || url.empty()) return -1;
    CURL* const curl = handle.get();

    // Read before anything is sent: a CA file that was asked for but cannot be used fails the
    // request instead of quietly trusting less than the caller meant.
    if (!caFile.empty()) {
        authorities = ReadAuthorities(caFile);
        if (authorities.empty()) {
            errorText = "the CA file " + caFile + " cannot be read or holds no certificate";
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    if (verbose) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Timeouts must not use signals when several threads run transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    proxyFailed = false;
    if (!proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        // Plain http goes through the tunnel too: the proxy passes bytes and rewrites nothing.
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        // A NO_PROXY in the environment must not send any of these requests out directly.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        const long stallLimit = std::min(proxyStallSeconds, connectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stallLimit);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallLimit);
    }

    // Certificates and names are checked on every https connection, direct or through a tunnel;
    // through a proxy this is what keeps the proxy from reading or answering the search.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!authorities.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddAuthorities);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &authorities);
    }

    if (!cookieHeader.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookieHeader.c_str());

    if (!cookieJarPath.empty()) {
        // An empty file name switches the cookie engine on without reading anything.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        for (const std::string& piece : SplitCookieLines(cookieLines))
            curl_easy_setopt(curl, CURLOPT_COOKIELIST, piece.c_str());
    }

    StringList requestHeaders;
    AppendLine(requestHeaders, acceptHeader);
    AppendLine(requestHeaders, acceptLanguageHeader);
    AppendLine(requestHeaders, dntHeader);
    AppendLine(requestHeaders, connectionHeader);
    // Without this libcurl asks for "100-continue" before larger POST bodies.
    AppendLine(requestHeaders, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders.get());

    const std::string& sentReferer = referer.empty() ? url : referer;
    curl_easy_setopt(curl, CURLOPT_REFERER, sentReferer.c_str());

    if (!postBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
    }

    // A declared size over the cap is refused before any byte; the write callback catches the
    // rest (no declared size, or a compressed body that grows when decoded).
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes));
    CappedText bodySink{&body, maxBodyBytes};
    CappedText headerSink{&headers, kMaxHeaderBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendCapped);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendCapped);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodySink);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerSink);

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        errorText = errorBuffer;
        if (!proxy.empty()) {
            // Set once the connection through the proxy (tunnel, TLS) was made and the request
            // was about to go.
            curl_off_t requestStarted = 0;
            curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
            proxyFailed = IsProxyFailure(result, requestStarted > 0);
            // libcurl's words for a CONNECT answer with a malformed header line blame the
            // caller ("A libcurl function was given a bad argument").
            if (proxyFailed && result == CURLE_BAD_FUNCTION_ARGUMENT)
                errorText = "the proxy's answer to CONNECT is malformed";
        }
        // Nothing of a failed transfer is kept, so an oversized page never reaches a scan.
        body.clear();
        body.shrink_to_fit();
        return static_cast<int>(result);
    }

    // Header names are case-insensitive; servers on newer protocols send them in lower case.
    if (!noCookieSave && !cookieJarPath.empty() && FindNoCase(headers, "Set-Cookie:")) {
        curl_slist* rawCookies = nullptr;
        curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &rawCookies);
        const StringList cookies(rawCookies);
        if (cookies) {
            const std::string text = CookieJarText(cookies.get());
            const std::lock_guard<std::mutex> guard(lock);
            if (cookieObserver) cookieObserver(text);
            WriteWholeFile(cookieJarPath, text);
        }
    }

    KeepFinalHeaderBlock(headers);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    responseCode = static_cast<int>(status);
    return 0;
}

}  // namespace velquist
